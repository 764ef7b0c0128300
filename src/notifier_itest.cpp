// Desktop notifications with real processes: the notifier on its own (limits, the run limit,
// start failures, what a notification program inherits), and the real monitor in a
// pseudo-terminal against alert-feed, with a notification command that writes down what it
// was given.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_tui/main_loop.hpp"
#include "alert_monitor_tui/notifier.hpp"
#include "alert_monitor_tui/runtime.hpp"
#include "am_testing/log_capture.hpp"
#include "am_testing/process_harness.hpp"
#include "am_testing/text.hpp"

namespace alert_monitor {
namespace {

using am_testing::lines_of;

using namespace process_testing;
using ::testing::HasSubstr;
using ::testing::Not;
using Argv = std::vector<std::string>;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files of `dir` whose names end with `suffix`.
std::vector<std::filesystem::path> files_ending(const std::filesystem::path& dir,
                                                std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().ends_with(suffix)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The process is gone, or is a zombie of someone else's (an orphan whose reaper is slow).
bool dead(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::optional<pid_t> pid_in(const std::filesystem::path& file) {
  const std::string text = read_text(file);
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// The notifier's log lines, kept while the object lives.
class NotifierLog {
 public:
  NotifierLog() : sink_(std::make_shared<am_testing::CaptureSink>()) {
    log::add_sink(sink_);
    log::set_level(spdlog::level::info);
  }
  ~NotifierLog() { log::remove_sink(sink_); }
  NotifierLog(const NotifierLog&) = delete;
  NotifierLog& operator=(const NotifierLog&) = delete;

  std::size_t count(spdlog::level::level_enum level, const std::string& text) {
    return sink_->count(level, text);
  }
  std::size_t containing(const std::string& part) { return sink_->count_containing(part); }
  std::string all() {
    std::string out;
    for (const auto& l : sink_->lines()) out += l.text + "\n";
    return out;
  }

 private:
  std::shared_ptr<am_testing::CaptureSink> sink_;
};

// A command for the notifier: /bin/sh running `script` with `args` as $1, $2, ...
Argv shell(const std::string& script, std::vector<std::string> args = {}) {
  Argv argv{"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

const Argv kUnusedCommand{"true"};

// The runtime the notifiers of these tests run on, as the monitor's run on its own.
boost::asio::any_io_executor workers() {
  static const std::unique_ptr<Runtime> runtime = [] {
    auto built = Runtime::build(2);
    if (!built) std::abort();
    return std::move(*built);
  }();
  return runtime->workers().get_executor();
}

// ---- the notifier on its own ---------------------------------------------------------------

TEST(NotifierProcesses, RateLimitStartsOnlyThatManyAndCountsTheDrops) {
  TempDir dir;
  NotifierLog logged;
  NotifierLimits limits;
  limits.max_per_minute = 3;
  limits.report_every = 300ms;
  Notifier notifier(workers(), kUnusedCommand, halvenor::QualityTier::A, limits);

  const std::string write_one = R"(echo "$1" > "$2/out-$1")";
  for (int i = 0; i < 7; ++i) notifier.submit(shell(write_one, {std::to_string(i), dir.path()}));
  ASSERT_TRUE(eventually(
      [&] {
        const auto c = notifier.counts();
        return c.reaped == 3 && c.dropped_over_rate == 4;
      },
      5s));
  EXPECT_EQ(files_ending(dir.path(), "").size(), 3u);
  const std::string warning =
      "Dropping notifications: more than 3 a minute; the dropped ones are counted";
  EXPECT_EQ(logged.count(spdlog::level::warn, warning), 1u);

  // The count comes once a reporting period, and later drops of the same spell are counted
  // without another warning.
  const std::string first_count =
      "Dropped 4 notifications (4 over the limit of 3 a minute, 0 while 4 commands were running)";
  ASSERT_TRUE(eventually([&] { return logged.count(spdlog::level::info, first_count) == 1; }, 3s))
      << logged.all();
  notifier.submit(shell(write_one, {"7", dir.path()}));
  notifier.submit(shell(write_one, {"8", dir.path()}));
  const std::string second_count =
      "Dropped 2 notifications (2 over the limit of 3 a minute, 0 while 4 commands were running)";
  ASSERT_TRUE(eventually([&] { return logged.count(spdlog::level::info, second_count) == 1; }, 3s))
      << logged.all();
  EXPECT_EQ(logged.count(spdlog::level::warn, warning), 1u);

  // After a quiet period the next drop warns again; the last count comes at the end.
  std::this_thread::sleep_for(800ms);
  notifier.submit(shell(write_one, {"9", dir.path()}));
  ASSERT_TRUE(eventually([&] { return logged.count(spdlog::level::warn, warning) == 2; }, 3s));
  notifier.stop();
  EXPECT_EQ(logged.containing("Dropped 1 notification (1 over the limit"), 1u) << logged.all();
  EXPECT_EQ(files_ending(dir.path(), "").size(), 3u);
  EXPECT_EQ(notifier.counts().started, 3u);
}

TEST(NotifierProcesses, AtMostFourRunAndTheRestAtExitAreKilledAndReaped) {
  TempDir dir;
  NotifierLog logged;
  Notifier notifier(workers(), kUnusedCommand, halvenor::QualityTier::A);
  const std::string sleeper = R"(echo $$ > "$2/$1.pid"; exec sleep 30)";
  for (int i = 0; i < 6; ++i) notifier.submit(shell(sleeper, {std::to_string(i), dir.path()}));
  ASSERT_TRUE(eventually(
      [&] {
        const auto c = notifier.counts();
        return c.started == 4 && c.dropped_while_busy == 2 &&
               files_ending(dir.path(), ".pid").size() == 4;
      },
      5s));
  std::this_thread::sleep_for(100ms);  // the pid files are complete
  EXPECT_EQ(logged.count(spdlog::level::warn,
                         "Dropping notifications: 4 notification commands still running; the "
                         "dropped ones are counted"),
            1u);
  std::vector<pid_t> pids;
  for (const auto& f : files_ending(dir.path(), ".pid")) pids.push_back(pid_in(f).value_or(-1));

  const auto before = Clock::now();
  notifier.stop();
  EXPECT_LT(Clock::now() - before, 2s) << "the way out waits only briefly";
  const auto c = notifier.counts();
  EXPECT_EQ(c.reaped, 4u);
  EXPECT_EQ(c.running, 0u);
  for (const pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid << " not reaped";
  }
  EXPECT_EQ(logged.count(spdlog::level::info,
                         "Dropped 2 notifications (0 over the limit of 12 a minute, 2 while 4 "
                         "commands were running)"),
            1u)
      << logged.all();
}

TEST(NotifierProcesses, ProgramsOverTheRunLimitAreEndedWithTheirGroupAndReaped) {
  struct Case {
    const char* name;
    std::chrono::milliseconds run_limit;
    const char* script;  // writes its pid to $1/child and a process it started to $1/grandchild
  };
  const Case cases[] = {
      {"the five-second default, a program that sleeps a minute", NotifierLimits{}.run_limit,
       R"(sleep 60 & echo $! > "$1/grandchild"; echo $$ > "$1/child"; wait)"},
      {"a program that ignores SIGTERM gets SIGKILL", 300ms,
       R"(trap "" TERM; sleep 60 & echo $! > "$1/grandchild"; echo $$ > "$1/child"; wait)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NotifierLog logged;
    NotifierLimits limits;
    limits.run_limit = c.run_limit;
    Notifier notifier(workers(), kUnusedCommand, halvenor::QualityTier::A, limits);
    const auto started = Clock::now();
    notifier.submit(shell(c.script, {dir.path()}));
    ASSERT_TRUE(eventually(
        [&] {
          return pid_in(dir.path() / "child").has_value() &&
                 pid_in(dir.path() / "grandchild").has_value();
        },
        5s));
    const pid_t child = *pid_in(dir.path() / "child");
    const pid_t grandchild = *pid_in(dir.path() / "grandchild");
    EXPECT_EQ(::getpgid(grandchild), child) << "the program leads a process group of its own";

    if (c.run_limit > 1s) {
      std::this_thread::sleep_until(started + c.run_limit - 1s);
      EXPECT_EQ(notifier.counts().running, 1u) << "still running before the limit";
      EXPECT_EQ(notifier.counts().ended_over_time, 0u);
    }
    ASSERT_TRUE(eventually([&] { return notifier.counts().reaped == 1; }, c.run_limit + 4s));
    EXPECT_GE(Clock::now() - started, c.run_limit);
    EXPECT_EQ(notifier.counts().ended_over_time, 1u);
    EXPECT_EQ(notifier.counts().running, 0u);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child))) << "reaped";
    EXPECT_TRUE(eventually([&] { return dead(grandchild); }, 3s)) << "its group was ended";
    EXPECT_EQ(logged.count(spdlog::level::warn,
                           "Notification command /bin/sh (pid " + std::to_string(child) +
                               ") still running after " + std::to_string(c.run_limit.count()) +
                               " ms; ending it"),
              1u)
        << logged.all();
  }
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(NotifierProcesses, ProgramsRunAndEndWithoutAThreadOfTheNotifiersOwn) {
  TempDir dir;
  const auto executor = workers();
  const std::size_t before = threads_of_this_process();
  std::optional<Notifier> notifier;
  notifier.emplace(executor, kUnusedCommand, halvenor::QualityTier::A);
  notifier->submit(shell(R"(echo $$ > "$1/program"; exec sleep 30)", {dir.path()}));
  notifier->submit(shell("exit 0"));
  ASSERT_TRUE(eventually(
      [&] { return notifier->counts().reaped == 1 && pid_in(dir.path() / "program"); }, 5s));
  EXPECT_EQ(threads_of_this_process(), before);
  EXPECT_EQ(notifier->counts().running, 1u);
  const pid_t program = *pid_in(dir.path() / "program");
  notifier.reset();
  EXPECT_EQ(threads_of_this_process(), before);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(program))) << "reaped";
}

TEST(NotifierProcesses, AMissingProgramIsAWarningAndTheNextOneStillStarts) {
  TempDir dir;
  NotifierLog logged;
  Notifier notifier(workers(), kUnusedCommand, halvenor::QualityTier::A);
  notifier.submit({"am-no-such-notification-program", "x"});
  // Found on PATH, as a bare name.
  notifier.submit({"sh", "-c", R"(touch "$1/ran"; exit 3)", "sh", dir.path()});
  ASSERT_TRUE(eventually([&] { return notifier.counts().reaped == 1; }, 5s));
  EXPECT_EQ(notifier.counts().failed_to_start, 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ran"));
  EXPECT_EQ(logged.count(spdlog::level::warn,
                         "Failed to start notification command am-no-such-notification-program: "
                         "No such file or directory (os error 2)"),
            1u)
      << logged.all();
  EXPECT_EQ(logged.count(spdlog::level::warn, "Notification command sh exited with status 3"), 1u)
      << logged.all();
}

// Sets environment variables for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> entries) {
    for (const auto& [name, value] : entries) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(NotifierProcesses, ProgramsGetNullStandardStreamsNoInheritedFilesAndNoSecrets) {
  TempDir dir;
  const std::string leak_path = dir.file("open-in-the-monitor");
  const int leaked = ::open(leak_path.c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  std::optional<Notifier> notifier;
  {
    ScopedEnv env{{"API_KEY", "k-am-withheld"},
                  {"RABBITMQ_URL", "amqp://u:p-am-withheld@127.0.0.1:5672/"},
                  {"WEBSOCKET_URL", "ws://127.0.0.1:1/api/ws/alerts?api_key=w-am-withheld"},
                  {"QUIC_URL", "quic://u:q-am-withheld@127.0.0.1:4433"},
                  {"AM_NOTIFY_KEPT", "kept"}};
    notifier.emplace(workers(), kUnusedCommand, halvenor::QualityTier::A);
  }
  notifier->submit(shell(R"(
in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)
fds=$(ls -l /proc/$$/fd)
printf '%s\n' "$in" "$out" "$err" > "$1/report.tmp"
env > "$1/env"
printf '%s\n' "$fds" > "$1/fds"
mv "$1/report.tmp" "$1/report")",
                         {dir.path()}));
  ASSERT_TRUE(eventually([&] { return notifier->counts().reaped == 1; }, 5s));
  ::close(leaked);
  EXPECT_EQ(lines_of(read_text(dir.path() / "report")),
            (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_THAT(read_text(dir.path() / "fds"), Not(HasSubstr("open-in-the-monitor")));
  const std::string env = read_text(dir.path() / "env");
  EXPECT_THAT(env, HasSubstr("AM_NOTIFY_KEPT=kept"));
  EXPECT_THAT(env, HasSubstr("PATH="));
  EXPECT_THAT(env, Not(HasSubstr("API_KEY")));
  EXPECT_THAT(env, Not(HasSubstr("RABBITMQ_URL")));
  EXPECT_THAT(env, Not(HasSubstr("WEBSOCKET_URL")));
  EXPECT_THAT(env, Not(HasSubstr("QUIC_URL")));
  EXPECT_THAT(env, Not(HasSubstr("am-withheld")));
}

TEST(NotifierProcesses, WhatAProgramLeavesInItsGroupIsEndedWhenItEnds) {
  struct Case {
    const char* name;
    // Starts a helper, writes its pid to $1/helper and exits at once (once a helper that
    // ignores SIGTERM has said so: the program is reaped as soon as it ends).
    const char* script;
    bool ignores_sigterm;
  };
  const Case cases[] = {
      {"a helper in the background", R"(sleep 300 & echo $! > "$1/helper"; exit 0)", false},
      {"a helper that ignores SIGTERM gets SIGKILL after the grace",
       R"(mkfifo "$1/set"; (trap "" TERM; echo > "$1/set"; exec sleep 300) &
          read x < "$1/set"; echo $! > "$1/helper"; exit 0)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NotifierLog logged;
    NotifierLimits limits;
    limits.kill_grace = 1500ms;
    Notifier notifier(workers(), kUnusedCommand, halvenor::QualityTier::A, limits);
    notifier.submit(shell(c.script, {dir.path()}));
    ASSERT_TRUE(eventually([&] { return notifier.counts().reaped == 1; }, 5s));
    const auto reaped = Clock::now();
    const std::optional<pid_t> helper = pid_in(dir.path() / "helper");
    ASSERT_TRUE(helper.has_value());
    if (c.ignores_sigterm) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(::kill(*helper, 0), 0) << "SIGTERM alone does not end it";
      EXPECT_FALSE(dead(*helper));
    }
    EXPECT_TRUE(eventually([&] { return dead(*helper); }, 5s)) << "left behind";
    if (c.ignores_sigterm) {
      EXPECT_GE(Clock::now() - reaped, 1s);
    }
    EXPECT_EQ(notifier.counts().ended_over_time, 0u);
    EXPECT_EQ(logged.containing("Notification command"), 0u) << logged.all();
  }
}

TEST(NotifierProcesses, AtExitEveryGroupStillHoldingSomethingIsEnded) {
  TempDir dir;
  NotifierLimits limits;
  limits.kill_grace = 60s;  // not waited for at exit
  std::optional<Notifier> notifier;
  notifier.emplace(workers(), kUnusedCommand, halvenor::QualityTier::A, limits);
  // One program still running with a helper, and one gone whose helper ignores SIGTERM (the
  // program waits until it does).
  notifier->submit(shell(R"(sleep 300 & echo $! > "$1/helper"; echo $$ > "$1/program"; wait)",
                         {dir.path()}));
  notifier->submit(shell(R"(mkfifo "$1/set"; (trap "" TERM; echo > "$1/set"; exec sleep 300) &
                            read x < "$1/set"; echo $! > "$1/left"; exit 0)",
                         {dir.path()}));
  ASSERT_TRUE(eventually(
      [&] {
        return notifier->counts().reaped == 1 && pid_in(dir.path() / "helper") &&
               pid_in(dir.path() / "program") && pid_in(dir.path() / "left");
      },
      5s));
  const pid_t helper = *pid_in(dir.path() / "helper");
  const pid_t program = *pid_in(dir.path() / "program");
  const pid_t left = *pid_in(dir.path() / "left");
  EXPECT_FALSE(dead(left));

  const auto before = Clock::now();
  notifier.reset();
  EXPECT_LT(Clock::now() - before, 2s) << "the way out waits only briefly";
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(program))) << "reaped";
  for (const pid_t pid : {helper, left}) {
    EXPECT_TRUE(eventually([&] { return dead(pid); }, 3s)) << pid << " left behind";
  }
}

TEST(NotifierProcesses, OnlyAlertsTheDisplayKeepsAtTheNotifiersTierAreHandedOver) {
  using halvenor::QualityTier;
  struct Case {
    const char* name;
    QualityTier display_tier;
    QualityTier notify_tier;
    std::vector<std::string> notified;
  };
  const Case cases[] = {
      {"the notifier's tier above the display's", QualityTier::C, QualityTier::A, {"TA"}},
      {"the display's tier above the notifier's", QualityTier::B, QualityTier::C, {"TA", "TB"}},
      {"both at B", QualityTier::B, QualityTier::B, {"TA", "TB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DisplaySettings settings;
    settings.min_tier = c.display_tier;
    settings.audio_alerts = false;
    TerminalDisplay display(settings,
                            DisplayOutput{[](std::string_view) {}, [](std::string_view) {},
                                          [] { return LocalDateTime{}; }});
    Notifier notifier(workers(),
                      {"/bin/sh", "-c", R"(touch "$1/$2")", "sh", dir.path(), "{symbol}"},
                      c.notify_tier);
    for (const auto& [symbol, tier] :
         {std::pair{"TA", QualityTier::A}, std::pair{"TB", QualityTier::B},
          std::pair{"TC", QualityTier::C}}) {
      AlertRow row;
      row.symbol = symbol;
      row.tier = tier;
      apply_alert_event(display, event::Row{std::move(row)}, nullptr, &notifier);
    }
    ASSERT_TRUE(eventually([&] { return notifier.counts().reaped == c.notified.size(); }, 5s));
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> notified;
    for (const auto& f : files_ending(dir.path(), "")) notified.push_back(f.filename().string());
    EXPECT_EQ(notified, c.notified);
    EXPECT_EQ(notifier.counts().started, c.notified.size());
    apply_alert_event(display, event::Row{AlertRow{}}, nullptr);  // no notifier: the display alone
  }
}

// ---- the monitor against alert-feed ---------------------------------------------------------

constexpr auto kStart = 20s;
constexpr auto kExit = 10s;

// One server message holding an alert row.
struct FeedAlert {
  std::string symbol;  // JSON text, already escaped
  const char* tier;
  const char* type = "hod_break";
  const char* code = "H";
  const char* display = "HOD Break";
  double price = 4.12;
  double move = 1.23;
  const char* headline = nullptr;
};

std::string alert_message(const FeedAlert& a) {
  std::string text =
      R"({"type":"Alert","data":{"timestamp":"2024-05-01T13:30:05+00:00","symbol":")" + a.symbol +
      R"(","alert_type":")" + a.type + R"(","alert_type_code":")" + a.code +
      R"(","alert_type_display":")" + a.display + R"(","price":)" + std::to_string(a.price) +
      R"(,"move_amount":0.05,"move_percent":)" + std::to_string(a.move) +
      R"(,"volume":1500000,"volume_display":"1.5M","volume_ratio":3.4,"tier":")" + a.tier +
      R"(","tier_display":")" + a.tier +
      R"(","details":"d","recommendation":"TAKE","confidence_score":0.82,"reasoning":[])";
  if (a.headline != nullptr) {
    text += R"(,"has_breaking_news":true,"breaking_news_keywords":["FDA"],"news_headline":")" +
            std::string(a.headline) + "\"";
  }
  return text + "}}";
}

std::string feed_file(const TempDir& dir, const std::vector<FeedAlert>& alerts) {
  std::string text = R"({"type":"Status","data":{"connected":true}})"
                     "\n";
  for (const auto& a : alerts) text += alert_message(a) + "\n";
  return dir.write("feed.jsonl", text);
}

// A notification command that writes its argument count and arguments, one a line, and its
// environment, each invocation to files of its own in `out`.
std::string capture_script(const TempDir& dir, const std::filesystem::path& out) {
  std::filesystem::create_directories(out);
  const std::string path = dir.write("capture-notification",
                                     "#!/bin/sh\n"
                                     "f=\"" +
                                         out.string() +
                                         "/$$\"\n"
                                         "env > \"$f.env\"\n"
                                         "{ echo $#; printf '%s\\n' \"$@\"; } > \"$f.tmp\"\n"
                                         "mv \"$f.tmp\" \"$f.args\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string write_config(const TempDir& dir, const std::string& notify) {
  return dir.write("monitor.toml",
                   "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 200\n"
                   "display_mode = \"compact\"\nmin_tier = \"B\"\n[notify]\n" +
                       notify);
}

TEST(NotifyEndToEnd, KeptAlertsStartTheCommandWithTheTablesTextsLiterally) {
  TempDir dir;
  const auto out = dir.path() / "out";
  const std::string script = capture_script(dir, out);
  const std::string hostile = "$(touch " + dir.file("pwned") + ")";
  const auto feed_path = feed_file(
      dir, {
               {.symbol = "QPSI", .tier = "A", .headline = "FDA approves QPSI drug"},
               {.symbol = "NXGN",
                .tier = "B",
                .type = "volume_acceleration",
                .code = "V",
                .display = "Volume Accel",
                .price = 7.9,
                .move = -2.02},
               {.symbol = "LOWC", .tier = "C"},  // below the display's minimum: no notification
               {.symbol = hostile, .tier = "A"},
               {.symbol = "a b", .tier = "A"},
               {.symbol = R"(;{tier}'\"`)", .tier = "A"},
           });
  const auto config = write_config(
      dir, "command = [\"" + script +
               "\", \"{symbol}\", \"{tier}\", \"{alert_type}\", \"{price}\", \"{move}\", "
               "\"{headline}\", \"{time}\", \"<{symbol}> {nope}\"]\nmin_tier = \"C\"\n");
  // Far enough apart that each notification has ended before the next one comes.
  FeedProcess feed({"--file", feed_path, "--rate", "10"});
  ASSERT_GT(feed.port(), 0);
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"})
          .with_env("TZ=UTC")
          .with_env("AM_NOTIFY_MARK=present")
          .with_env("API_KEY=notify-test-key")
          .with_env("RABBITMQ_URL=amqp://u:notify-test-password@127.0.0.1:1/")
          .with_env("WEBSOCKET_URL=ws://127.0.0.1:1/api/ws/alerts?api_key=notify-test-ws")
          .with_env("QUIC_URL=quic://127.0.0.1:1?token=notify-test-quic"));
  ASSERT_TRUE(eventually([&] { return files_ending(out, ".args").size() >= 5; }, kStart))
      << monitor.screen();
  std::this_thread::sleep_for(1s);  // nothing more comes
  EXPECT_EQ(monitor.quit(kExit), "");

  std::map<std::string, std::vector<std::string>> by_symbol;
  for (const auto& f : files_ending(out, ".args")) {
    const auto lines = lines_of(read_text(f));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "8") << "one argument for each element of the command";
    ASSERT_EQ(lines.size(), 9u) << read_text(f);
    by_symbol[lines[1]] = std::vector<std::string>(lines.begin() + 1, lines.end());
  }
  using Lines = std::vector<std::string>;
  EXPECT_EQ(by_symbol.size(), 5u);
  EXPECT_EQ(by_symbol["QPSI"], (Lines{"QPSI", "A", "HOD Break", "$4.12", "+1.23%",
                                      "FDA approves QPSI drug", "13:30:05", "<QPSI> {nope}"}));
  EXPECT_EQ(by_symbol["NXGN"],
            (Lines{"NXGN", "B", "Volume Accel", "$7.90", "-2.02%", "", "13:30:05", "<NXGN> {nope}"}));
  EXPECT_EQ(by_symbol.count("LOWC"), 0u);
  EXPECT_EQ(by_symbol[hostile][7], "<" + hostile + "> {nope}");
  EXPECT_EQ(by_symbol["a b"][7], "<a b> {nope}");
  EXPECT_EQ(by_symbol[R"(;{tier}'"`)"][7], R"(<;{tier}'"`> {nope})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));

  for (const auto& f : files_ending(out, ".env")) {
    const std::string env = read_text(f);
    EXPECT_THAT(env, HasSubstr("AM_NOTIFY_MARK=present"));
    EXPECT_THAT(env, Not(HasSubstr("API_KEY")));
    EXPECT_THAT(env, Not(HasSubstr("RABBITMQ_URL")));
    EXPECT_THAT(env, Not(HasSubstr("WEBSOCKET_URL")));
    EXPECT_THAT(env, Not(HasSubstr("QUIC_URL")));
    EXPECT_THAT(env, Not(HasSubstr("notify-test-")));
  }
}

TEST(NotifyEndToEnd, OnlyMaxPerMinuteStartAndTheDropsAreLogged) {
  TempDir dir;
  const auto out = dir.path() / "out";
  const std::string script = capture_script(dir, out);
  std::vector<FeedAlert> alerts;
  for (int i = 0; i < 6; ++i) alerts.push_back({.symbol = "RATE" + std::to_string(i), .tier = "A"});
  const auto feed_path = feed_file(dir, alerts);
  const auto config =
      write_config(dir, "command = [\"" + script + "\", \"{symbol}\"]\nmax_per_minute = 2\n");
  const LogTail log_tail;
  FeedProcess feed({"--file", feed_path, "--rate", "50"});
  ASSERT_GT(feed.port(), 0);
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"}));
  ASSERT_TRUE(monitor.wait_for_screen("RATE5", kStart));
  ASSERT_TRUE(eventually([&] { return files_ending(out, ".args").size() >= 2; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(files_ending(out, ".args").size(), 2u);
  EXPECT_EQ(monitor.quit(kExit), "");

  const std::string appended = log_tail.appended();
  EXPECT_EQ(count_of(appended, "Desktop notifications on: " + script +
                                   " for tier A alerts, at most 2 a minute"),
            1u)
      << appended;
  EXPECT_EQ(count_of(appended, "Dropping notifications: more than 2 a minute"), 1u) << appended;
  EXPECT_EQ(count_of(appended,
                     "Dropped 4 notifications (4 over the limit of 2 a minute, 0 while "
                     "4 commands were running)"),
            1u)
      << appended;
}

TEST(NotifyEndToEnd, NothingAProgramStartedOutlivesItOrTheMonitor) {
  TempDir dir;
  const auto out = dir.path() / "out";
  std::filesystem::create_directories(out);
  // Every program leaves a helper behind; the one for STAY also stays itself until the monitor
  // has gone.
  const std::string script = dir.write("leave-helper",
                                       "#!/bin/sh\n"
                                       "sleep 300 &\n"
                                       "echo $! > \"" + out.string() + "/$1.helper\"\n"
                                       "echo $$ > \"" + out.string() + "/$1.program\"\n"
                                       "[ \"$1\" = STAY ] && wait\n"
                                       "exit 0\n");
  ::chmod(script.c_str(), 0755);
  const auto feed_path =
      feed_file(dir, {{.symbol = "GONE", .tier = "A"}, {.symbol = "STAY", .tier = "A"}});
  const auto config = write_config(dir, "command = [\"" + script + "\", \"{symbol}\"]\n");
  FeedProcess feed({"--file", feed_path, "--rate", "10"});
  ASSERT_GT(feed.port(), 0);
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"}));
  ASSERT_TRUE(eventually(
      [&] {
        return pid_in(out / "GONE.helper") && pid_in(out / "STAY.helper") &&
               pid_in(out / "STAY.program");
      },
      kStart))
      << monitor.screen();
  const pid_t gone_helper = *pid_in(out / "GONE.helper");
  const pid_t stay_helper = *pid_in(out / "STAY.helper");
  const pid_t stay_program = *pid_in(out / "STAY.program");
  EXPECT_TRUE(eventually([&] { return dead(gone_helper); }, 3s))
      << "the helper of a program that ended is ended while the monitor runs";
  EXPECT_FALSE(dead(stay_helper));
  EXPECT_EQ(monitor.quit(kExit), "");
  for (const pid_t pid : {stay_helper, stay_program}) {
    EXPECT_TRUE(eventually([&] { return dead(pid); }, 3s)) << pid << " outlived the monitor";
  }
}

}  // namespace
}  // namespace alert_monitor
