#include "alert_monitor_tui/notifier.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_tui/display.hpp"

extern char** environ;

namespace alert_monitor {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "alert_monitor_tui::notifier";
// At exit, how long programs that got SIGKILL are waited for.
constexpr std::chrono::milliseconds kKilledWait{1000};
// At exit, how much longer than its steps the notifier is waited for.
constexpr std::chrono::milliseconds kExitMargin{1000};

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

NotificationGate::Decision NotificationGate::admit(Clock::time_point now, std::size_t running) {
  while (!starts_.empty() && now - starts_.front() >= limits_.rate_window) starts_.pop_front();
  Verdict verdict = Verdict::start;
  if (starts_.size() >= limits_.max_per_minute) {
    verdict = Verdict::over_rate;
  } else if (running >= limits_.max_running) {
    verdict = Verdict::busy;
  } else {
    starts_.push_back(now);
    return {};
  }
  ++(verdict == Verdict::over_rate ? unreported_.over_rate : unreported_.busy);
  if (dropping_) return {verdict, false};
  dropping_ = true;
  report_due_ = now + limits_.report_every;
  return {verdict, true};
}

std::optional<NotificationGate::Clock::time_point> NotificationGate::report_due() const {
  if (!dropping_) return std::nullopt;
  return report_due_;
}

std::optional<NotificationGate::Dropped> NotificationGate::report(Clock::time_point now,
                                                                  bool at_exit) {
  if (!dropping_ || (!at_exit && now < report_due_)) return std::nullopt;
  const Dropped dropped = std::exchange(unreported_, Dropped{});
  report_due_ = now + limits_.report_every;
  if (dropped.over_rate + dropped.busy == 0) {
    dropping_ = false;  // a quiet spell
    return std::nullopt;
  }
  return dropped;
}

// Everything the notifier does happens on its strand, in the handlers below; only the counts
// and the stop flag are read from other threads.
struct Notifier::State : std::enable_shared_from_this<State> {
  using Strand = asio::strand<asio::any_io_executor>;

  struct Child {
    pid_t pid = -1;
    std::string program;
    bool terminated = false;  // SIGTERM sent, after the run limit or at exit
    asio::posix::stream_descriptor exit;  // the process descriptor: readable once it has ended
    asio::steady_timer limit;             // the run limit, then the kill grace
  };
  // The process group of a program that has ended, with something it started still in it:
  // SIGTERM sent, SIGKILL when the timer expires.
  struct LeftGroup {
    pid_t pgid = -1;
    asio::steady_timer kill_at;
  };
  // At exit: programs get `exit_wait` to end by themselves, then SIGTERM and another
  // `exit_wait`, then SIGKILL and kKilledWait to be reaped.
  enum class Phase { running, exit_waiting, exit_terminated, exit_killed, done };

  State(asio::any_io_executor executor, NotifierLimits limits_in)
      : strand(asio::make_strand(std::move(executor))),
        limits(limits_in),
        gate(limits_in),
        report_timer(strand),
        exit_timer(strand) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (std::none_of(kWithheld.begin(), kWithheld.end(),
                       [&](std::string_view w) { return entry.starts_with(w); })) {
        environment.emplace_back(entry);
      }
    }
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  void start_or_drop(std::vector<std::string> argv);
  void spawn(std::vector<std::string> argv);
  void watch(std::uint64_t id);
  void on_exit(std::uint64_t id);
  void finish(std::map<std::uint64_t, std::unique_ptr<Child>>::iterator it, int status,
              bool have_status);
  void reap_ended();
  void on_limit(std::uint64_t id);
  void end_group_of(pid_t leader);
  bool groups_left();
  void arm_report();
  void report(bool at_exit);
  void begin_exit(std::shared_ptr<std::promise<void>> done);
  void enter(Phase next);
  void check_exit();
  void sync_counts();

  Strand strand;
  const NotifierLimits limits;
  std::vector<std::string> environment;  // ours without the secrets
  std::vector<char*> envp;
  std::atomic<bool> stopping{false};

  mutable std::mutex counts_mutex;
  NotifierCounts counts;

  // The strand's own.
  NotificationGate gate;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::unique_ptr<Child>> children;
  std::map<std::uint64_t, std::unique_ptr<LeftGroup>> left_groups;
  asio::steady_timer report_timer;
  bool report_armed = false;
  Phase phase = Phase::running;
  asio::steady_timer exit_timer;
  std::shared_ptr<std::promise<void>> exited;
};

void Notifier::State::sync_counts() {
  std::lock_guard lock(counts_mutex);
  counts.running = children.size();
}

void Notifier::State::start_or_drop(std::vector<std::string> argv) {
  if (phase != Phase::running) return;
  if (children.size() >= limits.max_running) reap_ended();  // some may just have ended
  const auto decision = gate.admit(Clock::now(), children.size());
  if (decision.verdict == NotificationGate::Verdict::start) return spawn(std::move(argv));
  const bool over_rate = decision.verdict == NotificationGate::Verdict::over_rate;
  {
    std::lock_guard lock(counts_mutex);
    ++(over_rate ? counts.dropped_over_rate : counts.dropped_while_busy);
  }
  if (!decision.first_drop) return;
  if (over_rate) {
    logger()->warn("Dropping notifications: more than {} a minute; the dropped ones are counted",
                   limits.max_per_minute);
  } else {
    logger()->warn(
        "Dropping notifications: {} notification commands still running; the dropped ones are "
        "counted",
        limits.max_running);
  }
  arm_report();
}

void Notifier::State::spawn(std::vector<std::string> argv) {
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
  int err = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);

  // Until it is reaped the process keeps its number, so the descriptor is the program's even if
  // it has ended already.
  asio::posix::stream_descriptor exit(strand);
  if (err == 0) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    boost::system::error_code ec;
    if (pidfd < 0) {
      err = errno;
    } else if (exit.assign(pidfd, ec); ec) {
      ::close(pidfd);
      err = ec.value();
    }
    if (err != 0) {
      // A program that cannot be watched is not left to run unwatched.
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (err != 0) {
    logger()->warn("Failed to start notification command {}: {}", argv.front(), os_error(err));
    std::lock_guard lock(counts_mutex);
    ++counts.failed_to_start;
    return;
  }
  const std::uint64_t id = next_id++;
  auto child = std::make_unique<Child>(Child{pid, argv.front(), false, std::move(exit),
                                             asio::steady_timer(strand, limits.run_limit)});
  child->limit.async_wait([self = shared_from_this(), id](const boost::system::error_code& ec) {
    if (!ec) self->on_limit(id);
  });
  children.emplace(id, std::move(child));
  watch(id);
  {
    std::lock_guard lock(counts_mutex);
    ++counts.started;
  }
  sync_counts();
}

void Notifier::State::watch(std::uint64_t id) {
  const auto it = children.find(id);
  if (it == children.end()) return;
  it->second->exit.async_wait(asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this(), id](const boost::system::error_code& ec) {
                                if (!ec) self->on_exit(id);
                              });
}

void Notifier::State::on_exit(std::uint64_t id) {
  const auto it = children.find(id);
  if (it == children.end()) return;  // reaped on the way already
  int status = 0;
  const pid_t r = ::waitpid(it->second->pid, &status, WNOHANG);
  if (r == 0) return watch(id);  // not ended after all
  if (r < 0 && errno == EINTR) return watch(id);
  finish(it, status, r == it->second->pid);
}

// Those that have ended though their descriptors' news has not come yet.
void Notifier::State::reap_ended() {
  for (auto it = children.begin(); it != children.end();) {
    const auto next = std::next(it);
    int status = 0;
    const pid_t r = ::waitpid(it->second->pid, &status, WNOHANG);
    if (r == it->second->pid || (r < 0 && errno == ECHILD)) finish(it, status, r > 0);
    it = next;
  }
}

void Notifier::State::finish(std::map<std::uint64_t, std::unique_ptr<Child>>::iterator it,
                             int status, bool have_status) {
  const Child& child = *it->second;
  if (have_status && !child.terminated) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      logger()->warn("Notification command {} exited with status {}", child.program,
                     WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      logger()->warn("Notification command {} ended by signal {}", child.program,
                     WTERMSIG(status));
    }
  }
  const pid_t pid = child.pid;
  children.erase(it);  // closes the descriptor, cancels the timer
  if (have_status) end_group_of(pid);
  {
    std::lock_guard lock(counts_mutex);
    ++counts.reaped;
  }
  sync_counts();
  check_exit();
}

void Notifier::State::on_limit(std::uint64_t id) {
  if (phase != Phase::running && phase != Phase::exit_waiting) return;
  const auto it = children.find(id);
  if (it == children.end()) return;
  Child& child = *it->second;
  if (child.terminated) {
    ::kill(-child.pid, SIGKILL);
    return;
  }
  child.terminated = true;
  logger()->warn("Notification command {} (pid {}) still running after {} ms; ending it",
                 child.program, child.pid, limits.run_limit.count());
  ::kill(-child.pid, SIGTERM);
  {
    std::lock_guard lock(counts_mutex);
    ++counts.ended_over_time;
  }
  child.limit.expires_after(limits.kill_grace);
  child.limit.async_wait([self = shared_from_this(), id](const boost::system::error_code& ec) {
    if (!ec) self->on_limit(id);
  });
}

// The program has been reaped, yet what it started may live on in its group. The group's number
// stays taken while anything is left in it; the SIGKILL after the grace goes only to a group
// still found holding something.
void Notifier::State::end_group_of(pid_t leader) {
  if (phase == Phase::exit_killed || phase == Phase::done) {
    ::kill(-leader, SIGKILL);
    return;
  }
  if (::kill(-leader, SIGTERM) != 0) return;  // nothing left
  const std::uint64_t id = next_id++;
  auto group = std::make_unique<LeftGroup>(LeftGroup{leader, asio::steady_timer(strand)});
  group->kill_at.expires_after(limits.kill_grace);
  group->kill_at.async_wait([self = shared_from_this(), id](const boost::system::error_code& ec) {
    if (ec) return;
    const auto it = self->left_groups.find(id);
    if (it == self->left_groups.end()) return;
    if (::kill(-it->second->pgid, 0) == 0) ::kill(-it->second->pgid, SIGKILL);
    self->left_groups.erase(it);
  });
  left_groups.emplace(id, std::move(group));
}

// Whether a group left behind still holds something; those found empty are forgotten.
bool Notifier::State::groups_left() {
  std::erase_if(left_groups, [](const auto& entry) { return ::kill(-entry.second->pgid, 0) != 0; });
  return !left_groups.empty();
}

void Notifier::State::arm_report() {
  const auto due = gate.report_due();
  if (report_armed || !due || phase != Phase::running) return;
  report_armed = true;
  report_timer.expires_at(*due);
  report_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->report_armed = false;
    if (ec || self->phase != Phase::running) return;
    self->report(false);
    self->arm_report();
  });
}

void Notifier::State::report(bool at_exit) {
  const auto dropped = gate.report(Clock::now(), at_exit);
  if (!dropped) return;
  const std::uint64_t total = dropped->over_rate + dropped->busy;
  logger()->info(
      "Dropped {} notification{} ({} over the limit of {} a minute, {} while {} commands were "
      "running)",
      total, total == 1 ? "" : "s", dropped->over_rate, limits.max_per_minute, dropped->busy,
      limits.max_running);
}

void Notifier::State::begin_exit(std::shared_ptr<std::promise<void>> done) {
  exited = std::move(done);
  report_timer.cancel();
  enter(Phase::exit_waiting);
}

void Notifier::State::enter(Phase next) {
  phase = next;
  switch (next) {
    case Phase::running:
      return;
    case Phase::exit_waiting:
      break;
    case Phase::exit_terminated:
      for (auto& [id, child] : children) {
        child->terminated = true;
        child->limit.cancel();
        ::kill(-child->pid, SIGTERM);
      }
      break;
    case Phase::exit_killed:
      for (auto& [id, child] : children) ::kill(-child->pid, SIGKILL);
      for (auto& [id, group] : left_groups) ::kill(-group->pgid, SIGKILL);
      left_groups.clear();
      break;
    case Phase::done:
      exit_timer.cancel();
      report(true);
      children.clear();  // what SIGKILL has not ended by now is left to the process's end
      if (exited) exited->set_value();
      exited.reset();
      return;
  }
  exit_timer.expires_after(next == Phase::exit_killed ? kKilledWait : limits.exit_wait);
  exit_timer.async_wait([self = shared_from_this(), next](const boost::system::error_code& ec) {
    if (ec || self->phase != next) return;
    self->enter(static_cast<Phase>(static_cast<int>(next) + 1));
  });
  check_exit();
}

// At exit, the next step comes as soon as there is nothing left to wait for.
void Notifier::State::check_exit() {
  switch (phase) {
    case Phase::exit_waiting:
    case Phase::exit_terminated:
      if (children.empty() && !groups_left()) enter(Phase::done);
      return;
    case Phase::exit_killed:
      if (children.empty()) enter(Phase::done);
      return;
    default:
      return;
  }
}

Notifier::Notifier(asio::any_io_executor executor, std::vector<std::string> command,
                   halvenor::QualityTier min_tier, NotifierLimits limits)
    : command_(std::move(command)),
      min_tier_(min_tier),
      state_(std::make_shared<State>(std::move(executor), limits)) {}

Notifier::~Notifier() { stop(); }

std::unique_ptr<Notifier> Notifier::from_config(const NotifyConfig& config,
                                                asio::any_io_executor executor) {
  if (!config.enabled()) return nullptr;
  NotifierLimits limits;
  limits.max_per_minute = config.max_per_minute;
  const auto tier = config.min_quality_tier();
  const std::string_view tiers = tier == halvenor::QualityTier::A   ? "tier A alerts"
                                 : tier == halvenor::QualityTier::B ? "tier A and B alerts"
                                                                    : "alerts of every tier";
  logger()->info("Desktop notifications on: {} for {}, at most {} a minute", config.command.front(),
                 tiers, config.max_per_minute);
  return std::make_unique<Notifier>(std::move(executor), config.command, tier, limits);
}

bool Notifier::wants(halvenor::QualityTier tier) const noexcept {
  return halvenor::tier_passes(tier, min_tier_);
}

void Notifier::notify(const NotificationFields& fields) {
  submit(expand_command(command_, fields));
}

void Notifier::submit(std::vector<std::string> argv) {
  if (argv.empty() || state_->stopping.load()) return;
  asio::post(state_->strand, [state = state_, argv = std::move(argv)]() mutable {
    if (state->stopping.load()) return;  // not started only to be ended at once
    state->start_or_drop(std::move(argv));
  });
}

NotifierCounts Notifier::counts() const {
  std::lock_guard lock(state_->counts_mutex);
  return state_->counts;
}

void Notifier::stop() {
  if (stopped_) return;
  stopped_ = true;
  state_->stopping.store(true);
  auto done = std::make_shared<std::promise<void>>();
  auto exited = done->get_future();
  asio::post(state_->strand, [state = state_, done = std::move(done)]() mutable {
    state->begin_exit(std::move(done));
  });
  // The exit steps take at most 2 * exit_wait + kKilledWait; the margin is for busy workers.
  (void)exited.wait_for(2 * state_->limits.exit_wait + kKilledWait + kExitMargin);
}

}  // namespace alert_monitor
