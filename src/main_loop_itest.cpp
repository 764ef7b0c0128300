// The main loop in a real pseudo-terminal: the scripted test program is started on a pty's
// slave side and driven through its master side like a user at a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "am_testing/process_harness.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace alert_monitor::process_testing;

// The scripted program on a pseudo-terminal of 40 x 120.
class PtyProgram {
 public:
  explicit PtyProgram(std::vector<std::string> args)
      : process_(MonitorOptions(std::move(args))
                     .with_program(AM_SCRIPTED_BIN, {"TERM=xterm"})
                     .with_size(40, 120)) {}

  std::string output() { return process_.screen(); }
  std::size_t count(std::string_view piece) { return count_of(output(), piece); }
  bool wait_for_output(std::string_view piece, milliseconds limit, std::size_t times = 1) {
    return eventually([&] { return count(piece) >= times; }, limit);
  }

  void type(std::string_view bytes) { ASSERT_TRUE(process_.type(bytes)); }
  void signal(int sig) { process_.signal(sig); }
  // The exit status once the program has ended, waiting at most `limit`.
  std::optional<int> wait_exit(milliseconds limit) { return process_.wait_exit(limit); }
  bool running() { return process_.running(); }

  // The terminal is in its usual line mode (as it was before the program started).
  bool cooked() const {
    const auto t = process_.modes();
    return t && (t->c_lflag & ICANON) && (t->c_lflag & ECHO) && (t->c_lflag & ISIG) &&
           (t->c_lflag & IEXTEN) && (t->c_iflag & ICRNL) && (t->c_oflag & OPOST);
  }

  // The program's standard output blocks when the terminal has no room (it is not O_NONBLOCK),
  // so every frame goes out whole.
  bool output_blocks() const {
    std::ifstream info("/proc/" + std::to_string(process_.pid()) + "/fdinfo/1");
    for (std::string key; info >> key;) {
      if (key != "flags:") continue;
      unsigned long flags = 0;
      info >> std::oct >> flags;
      return (flags & O_NONBLOCK) == 0;
    }
    return false;
  }

 private:
  MonitorProcess process_;
};

constexpr auto kStartLimit = 10s;
constexpr auto kExitLimit = 10s;
constexpr std::string_view kFrameMark = "alerts (compact)";

void expect_clean_exit(PtyProgram& program) {
  const auto status = program.wait_exit(kExitLimit);
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(program.output().find("Alert Monitor stopped"), std::string::npos);
  EXPECT_TRUE(program.cooked()) << "the terminal is back in line mode";
}

TEST(MainLoopInTerminal, QuitKeysEndTheProgram) {
  const std::pair<const char*, std::string> keys[] = {
      {"q", "q"}, {"Q", "Q"}, {"Esc", "\x1b"}, {"Control-C", "\x03"}};
  for (const auto& [name, bytes] : keys) {
    SCOPED_TRACE(name);
    PtyProgram program({"--interval-ms", "200"});
    ASSERT_TRUE(program.wait_for_output(kFrameMark, kStartLimit));
    // The first frame may come before the scripted rows; the key goes in once they are shown.
    ASSERT_TRUE(program.wait_for_output("SYM1", kStartLimit));
    EXPECT_FALSE(program.cooked()) << "raw mode while the table is shown";
    EXPECT_TRUE(program.output_blocks()) << "waiting for keys left standard output non-blocking";
    program.type(bytes);
    expect_clean_exit(program);
  }
}

TEST(MainLoopInTerminal, OtherKeysAreIgnored) {
  PtyProgram program({"--interval-ms", "100"});
  ASSERT_TRUE(program.wait_for_output(kFrameMark, kStartLimit));
  program.type("c");
  program.type("\x1b[A");
  program.type("\x1b[B");
  program.type("\x1bOP");
  program.type("C");
  // Longer than the wait that tells a lone Esc from the start of a sequence, and a few redraws.
  const std::size_t frames = program.count(kFrameMark);
  ASSERT_TRUE(program.wait_for_output(kFrameMark, 5s, frames + 3));
  EXPECT_TRUE(program.running());
  program.type("q");
  expect_clean_exit(program);
}

TEST(MainLoopInTerminal, InterruptSignalEndsThroughTheConsumer) {
  char path[] = "/tmp/am-scripted-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    PtyProgram program({"--interval-ms", "200", "--log", path});
    ASSERT_TRUE(program.wait_for_output(kFrameMark, kStartLimit));
    program.signal(SIGINT);
    expect_clean_exit(program);
  }
  std::ifstream log(path);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Shutdown signal received"), std::string::npos) << text.str();
  ::unlink(path);
}

TEST(MainLoopInTerminal, ConsumerEndingByItselfEndsTheProgram) {
  PtyProgram program({"--interval-ms", "200", "--end-after-ms", "300"});
  ASSERT_TRUE(program.wait_for_output(kFrameMark, kStartLimit));
  expect_clean_exit(program);
}

TEST(MainLoopInTerminal, WaitForAStuckConsumerIsBounded) {
  PtyProgram program({"--interval-ms", "200", "--stubborn"});
  ASSERT_TRUE(program.wait_for_output(kFrameMark, kStartLimit));
  program.type("q");
  // The consumer holds on for a minute; the program gives up on it after a few seconds.
  expect_clean_exit(program);
}

TEST(MainLoopInTerminal, RedrawsOnEveryTick) {
  PtyProgram program({"--interval-ms", "50", "--rows", "0"});
  // The first frame comes at once, then one per period without any event.
  ASSERT_TRUE(program.wait_for_output(kFrameMark, kStartLimit));
  EXPECT_TRUE(program.wait_for_output(kFrameMark, 5s, 10));
  program.type("q");
  expect_clean_exit(program);
}

TEST(MainLoopInTerminal, StandardModeRegion) {
  PtyProgram program({"--interval-ms", "200", "--standard", "--lines", "2"});
  ASSERT_TRUE(program.wait_for_output("alerts (standard)", kStartLimit));
  // H = 2 rows x 2 lines + 4.
  EXPECT_NE(program.output().find("\x1b[8A"), std::string::npos);
  program.type("q");
  expect_clean_exit(program);
}

}  // namespace
