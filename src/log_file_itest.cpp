// The real monitor when something else lies at its log's path in /tmp. Each run gets a /tmp of
// its own (a private mount namespace), so what is planted there never touches the log the other
// runs on this machine share; where that is not allowed, the test is skipped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "am_testing/process_harness.hpp"

namespace alert_monitor {
namespace {

using namespace process_testing;
using namespace std::chrono_literals;

constexpr auto kStart = 20s;
constexpr auto kExit = 10s;
constexpr const char* kUnshare = "/usr/bin/unshare";

bool private_tmp_allowed() {
  return ::access(kUnshare, X_OK) == 0 &&
         std::system("/usr/bin/unshare -m /bin/sh -c 'mount -t tmpfs none /tmp' >/dev/null 2>&1") ==
             0;
}

// The monitor refuses the planted file, says so once on standard error before its banner, and
// runs as usual without a log; a FIFO nobody reads does not hold it up.
TEST(LogFileEndToEnd, APlantedLogIsNamedOnStandardErrorAndTheMonitorRuns) {
  if (!private_tmp_allowed()) GTEST_SKIP() << "no private /tmp (mount namespaces not allowed)";
  struct Case {
    const char* name;
    std::string plant;  // shell commands run in the private /tmp
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"symbolic link", "echo keep > /tmp/victim && ln -s /tmp/victim /tmp/alert-monitor.log",
       "is a symbolic link"},
      {"FIFO nobody reads", "mkfifo /tmp/alert-monitor.log", "is not a regular file"},
      {"second name", "echo keep > /tmp/victim && ln /tmp/victim /tmp/alert-monitor.log",
       "has 2 links"},
      {"another user's file for everyone to write",
       "touch /tmp/alert-monitor.log && chmod 666 /tmp/alert-monitor.log && "
       "chown 64999 /tmp/alert-monitor.log",
       "is not owned by you"},
  };
  // Read before the private /tmp hides the directory it lives in.
  TempDir dir;
  const std::string config =
      dir.write("monitor.toml",
                "[agent]\n\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n"
                "display_mode = \"compact\"\nmax_alerts = 30\ndisplay_lines = 12\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reason == "is not owned by you" && ::geteuid() != 0) continue;  // cannot give away
    // The program is held open before the private /tmp is mounted: a build tree under /tmp
    // would be hidden by it.
    const std::string script =
        "config=$(cat \"$1\") && exec 3<\"$0\" && mount -t tmpfs none /tmp && " + c.plant +
        " && printf '%s\\n' \"$config\" > /tmp/monitor.toml && exec /proc/self/fd/3 -c "
        "/tmp/monitor.toml --websocket-url ws://127.0.0.1:9/api/ws/alerts";
    MonitorProcess monitor(
        MonitorOptions({"-m", "--", "/bin/sh", "-c", script, monitor_binary(), config})
            .with_program(kUnshare, {"TERM=xterm", "NO_COLOR=1"})
            .with_log_file("")
            .with_stderr_piped());
    ASSERT_TRUE(eventually(
        [&] { return contains(monitor.error_output(), "Starting Alert Monitor"); }, kStart))
        << monitor.error_output();
    const std::string note = "Not logging: cannot open /tmp/alert-monitor.log: " + c.reason + "\n";
    const std::string err = monitor.error_output();
    EXPECT_EQ(err.rfind(note + "Starting Alert Monitor\n", 0), 0u) << err;
    EXPECT_EQ(count_of(err, "Not logging"), 1u);
    EXPECT_TRUE(monitor.running());
    monitor.type("q");
    const auto status = monitor.wait_exit(kExit);
    ASSERT_TRUE(status.has_value()) << "still running after q";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

}  // namespace
}  // namespace alert_monitor
