#include "alert_monitor_tui/notifier.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_tui/display.hpp"

extern char** environ;

namespace alert_monitor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "alert_monitor_tui::notifier";
// While programs run, how often they are looked after (reaped, ended when over time).
constexpr std::chrono::milliseconds kChildPoll{20};
// Waiting with nothing running and nothing due.
constexpr std::chrono::hours kIdleWait{1};
// At exit, how long programs that got SIGKILL are waited for.
constexpr std::chrono::milliseconds kKilledWait{1000};

// Variables a notification program never sees: each can hold a key or a password.
constexpr std::array<std::string_view, 4> kWithheld = {"API_KEY=", "RABBITMQ_URL=",
                                                       "WEBSOCKET_URL=", "QUIC_URL="};

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log::get(kLogTarget);
  return log;
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

NotificationFields NotificationFields::from_row(const AlertRow& row) {
  NotificationFields f;
  f.symbol = row.symbol;
  f.tier = std::string(halvenor::to_string(row.tier));
  f.alert_type = row.alert_type_display;
  f.price = price_text(row.price);
  f.move = move_text(row.move_percent);
  if (row.has_breaking_news && row.news_headline) f.headline = *row.news_headline;
  f.time = wall_clock_text(row.timestamp);
  return f;
}

std::vector<std::string> expand_command(const std::vector<std::string>& command,
                                        const NotificationFields& fields) {
  // In the order of kNotifyPlaceholders.
  const std::array<const std::string*, kNotifyPlaceholders.size()> values = {
      &fields.symbol, &fields.tier,     &fields.alert_type, &fields.price,
      &fields.move,   &fields.headline, &fields.time};
  std::array<std::pair<std::string_view, const std::string*>, kNotifyPlaceholders.size()>
      placeholders;
  for (std::size_t i = 0; i < placeholders.size(); ++i) {
    placeholders[i] = {kNotifyPlaceholders[i], values[i]};
  }
  std::vector<std::string> argv;
  argv.reserve(command.size());
  for (const std::string& templ : command) {
    std::string out;
    std::string_view rest = templ;
    while (!rest.empty()) {
      const auto open = rest.find('{');
      out += rest.substr(0, open);
      if (open == std::string_view::npos) break;
      rest.remove_prefix(open);
      const auto known = std::find_if(std::begin(placeholders), std::end(placeholders),
                                      [&](const auto& p) { return rest.starts_with(p.first); });
      if (known == std::end(placeholders)) {
        out += '{';
        rest.remove_prefix(1);
      } else {
        out += *known->second;
        rest.remove_prefix(known->first.size());
      }
    }
    argv.push_back(std::move(out));
  }
  return argv;
}

bool add_alert_and_notify(TerminalDisplay& display, AlertRow&& row, Notifier* notifier) {
  if (notifier == nullptr || !notifier->wants(row.tier)) return display.add_alert(std::move(row));
  const auto fields = NotificationFields::from_row(row);
  if (!display.add_alert(std::move(row))) return false;
  notifier->notify(fields);
  return true;
}

Notifier::Notifier(std::vector<std::string> command, halvenor::QualityTier min_tier,
                   NotifierLimits limits)
    : command_(std::move(command)), min_tier_(min_tier), limits_(limits) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (std::none_of(kWithheld.begin(), kWithheld.end(),
                     [&](std::string_view w) { return entry.starts_with(w); })) {
      environment_.emplace_back(entry);
    }
  }
  for (auto& entry : environment_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
  thread_ = std::thread([this] { run(); });
}

Notifier::~Notifier() { stop(); }

std::unique_ptr<Notifier> Notifier::from_config(const NotifyConfig& config) {
  if (!config.enabled()) return nullptr;
  NotifierLimits limits;
  limits.max_per_minute = config.max_per_minute;
  const auto tier = config.min_quality_tier();
  const std::string_view tiers = tier == halvenor::QualityTier::A   ? "tier A alerts"
                                 : tier == halvenor::QualityTier::B ? "tier A and B alerts"
                                                                    : "alerts of every tier";
  logger()->info("Desktop notifications on: {} for {}, at most {} a minute", config.command.front(),
                 tiers, config.max_per_minute);
  return std::make_unique<Notifier>(config.command, tier, limits);
}

bool Notifier::wants(halvenor::QualityTier tier) const noexcept {
  return halvenor::tier_passes(tier, min_tier_);
}

void Notifier::notify(const NotificationFields& fields) {
  submit(expand_command(command_, fields));
}

void Notifier::submit(std::vector<std::string> argv) {
  if (argv.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(argv));
  }
  wake_.notify_one();
}

NotifierCounts Notifier::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void Notifier::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

Clock::time_point Notifier::next_wake(Clock::time_point now) const {
  auto next = now + kIdleWait;
  if (!children_.empty() || !left_groups_.empty()) next = std::min(next, now + kChildPoll);
  if (dropping_) next = std::min(next, report_due_);
  return next;
}

void Notifier::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_until(lock, next_wake(Clock::now()),
                     [this] { return stopping_ || !queue_.empty(); });
    std::deque<std::vector<std::string>> batch;
    batch.swap(queue_);
    const bool stop_now = stopping_;
    lock.unlock();

    if (!stop_now) {
      reap_and_enforce(Clock::now());
      for (auto& argv : batch) start_or_drop(std::move(argv), Clock::now());
      report_drops(Clock::now(), false);
    } else {
      end_all();
      report_drops(Clock::now(), true);
      return;
    }
    lock.lock();
  }
}

void Notifier::start_or_drop(std::vector<std::string> argv, Clock::time_point now) {
  while (!starts_.empty() && now - starts_.front() >= limits_.rate_window) starts_.pop_front();
  if (starts_.size() >= limits_.max_per_minute) return drop(DropReason::rate);
  if (children_.size() >= limits_.max_running) reap_and_enforce(now);  // some may just have ended
  if (children_.size() >= limits_.max_running) return drop(DropReason::busy);
  starts_.push_back(now);  // failed starts count too, so that their warnings are limited alike

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Its own process group, so that ending it ends whatever it started; no signal blocked, and
  // SIGPIPE back to its default (the monitor ignores it).
  ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);

  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp_.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);

  if (err != 0) {
    logger()->warn("Failed to start notification command {}: {}", argv.front(), os_error(err));
    std::lock_guard lock(mutex_);
    ++counts_.failed_to_start;
    return;
  }
  children_.push_back(Child{pid, argv.front(), now, false});
  std::lock_guard lock(mutex_);
  ++counts_.started;
  counts_.running = children_.size();
}

void Notifier::drop(DropReason reason) {
  {
    std::lock_guard lock(mutex_);
    ++(reason == DropReason::rate ? counts_.dropped_over_rate : counts_.dropped_while_busy);
  }
  ++(reason == DropReason::rate ? unreported_rate_ : unreported_busy_);
  if (dropping_) return;
  dropping_ = true;
  report_due_ = Clock::now() + limits_.report_every;
  if (reason == DropReason::rate) {
    logger()->warn("Dropping notifications: more than {} a minute; the dropped ones are counted",
                   limits_.max_per_minute);
  } else {
    logger()->warn(
        "Dropping notifications: {} notification commands still running; the dropped ones are "
        "counted",
        limits_.max_running);
  }
}

void Notifier::report_drops(Clock::time_point now, bool at_exit) {
  if (!dropping_ || (!at_exit && now < report_due_)) return;
  const std::uint64_t total = unreported_rate_ + unreported_busy_;
  if (total > 0) {
    logger()->info(
        "Dropped {} notification{} ({} over the limit of {} a minute, {} while {} commands were "
        "running)",
        total, total == 1 ? "" : "s", unreported_rate_, limits_.max_per_minute, unreported_busy_,
        limits_.max_running);
  } else {
    dropping_ = false;  // a quiet spell: the next drop warns again
  }
  unreported_rate_ = 0;
  unreported_busy_ = 0;
  report_due_ = now + limits_.report_every;
}

void Notifier::reap_and_enforce(Clock::time_point now) {
  std::size_t reaped = 0;
  std::erase_if(children_, [&](Child& child) {
    int status = 0;
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid || (r < 0 && errno == ECHILD)) {
      if (r == child.pid && !child.terminated) {
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
          logger()->warn("Notification command {} exited with status {}", child.program,
                         WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
          logger()->warn("Notification command {} ended by signal {}", child.program,
                         WTERMSIG(status));
        }
      }
      if (r == child.pid) end_group_of(child.pid, now);
      ++reaped;
      return true;
    }
    const auto running_for = now - child.started;
    if (!child.terminated && running_for >= limits_.run_limit) {
      child.terminated = true;
      logger()->warn("Notification command {} (pid {}) still running after {} ms; ending it",
                     child.program, child.pid, limits_.run_limit.count());
      ::kill(-child.pid, SIGTERM);
      std::lock_guard lock(mutex_);
      ++counts_.ended_over_time;
    } else if (child.terminated && running_for >= limits_.run_limit + limits_.kill_grace) {
      ::kill(-child.pid, SIGKILL);
    }
    return false;
  });
  enforce_left_groups(now);
  std::lock_guard lock(mutex_);
  counts_.reaped += reaped;
  counts_.running = children_.size();
}

// The program has been reaped, yet what it started may live on in its group. The group's number
// stays taken while anything is left in it, and a group found empty is forgotten at once, so
// the signals reach only what the program left.
void Notifier::end_group_of(pid_t leader, Clock::time_point now) {
  if (::kill(-leader, SIGTERM) == 0) {
    left_groups_.push_back(LeftGroup{leader, now + limits_.kill_grace});
  }
}

void Notifier::enforce_left_groups(Clock::time_point now) {
  std::erase_if(left_groups_, [&](const LeftGroup& group) {
    if (::kill(-group.pgid, 0) != 0) return true;  // nothing left
    if (now < group.kill_at) return false;
    ::kill(-group.pgid, SIGKILL);
    return true;
  });
}

void Notifier::settle(Clock::time_point until) {
  for (;;) {
    reap_and_enforce(Clock::now());
    if ((children_.empty() && left_groups_.empty()) || Clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Notifier::end_all() {
  // A short while for programs to finish by themselves; then SIGTERM to every group still
  // holding something, and SIGKILL to what is left a short while later.
  settle(Clock::now() + limits_.exit_wait);
  for (Child& child : children_) {
    child.terminated = true;
    ::kill(-child.pid, SIGTERM);
  }
  settle(Clock::now() + limits_.exit_wait);
  const auto kill_all = [this] {
    for (const Child& child : children_) ::kill(-child.pid, SIGKILL);
    for (const LeftGroup& group : left_groups_) ::kill(-group.pgid, SIGKILL);
    left_groups_.clear();
  };
  kill_all();
  const auto limit = Clock::now() + kKilledWait;
  while (!children_.empty() && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    reap_and_enforce(Clock::now());
  }
  kill_all();  // the groups of the programs reaped just now
}

}  // namespace alert_monitor
