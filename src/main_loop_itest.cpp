// The main loop in a real pseudo-terminal: the scripted test program is started on a pty's
// slave side and driven through its master side like a user at a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class PtyProgram {
 public:
  explicit PtyProgram(std::vector<std::string> args) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    args.insert(args.begin(), AM_SCRIPTED_BIN);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      ::close(slave_);
      ::setenv("TERM", "xterm", 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    reader_ = std::thread([this] { read_loop(); });
  }

  ~PtyProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(master_);
    ::close(slave_);
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  std::size_t count(std::string_view piece) {
    const std::string text = output();
    std::size_t n = 0;
    for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1))
      ++n;
    return n;
  }

  bool wait_for_output(std::string_view piece, milliseconds limit, std::size_t times = 1) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (count(piece) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status once the program has ended, waiting at most `limit`.
  std::optional<int> wait_exit(milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    while (!status_ && steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (status_) std::this_thread::sleep_for(50ms);  // let the reader catch the last bytes
    return status_;
  }

  bool running() {
    int status = 0;
    if (status_) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

  // The terminal is in its usual line mode (as it was before the program started).
  bool cooked() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) return false;
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG) &&
           (t.c_lflag & IEXTEN) && (t.c_iflag & ICRNL);
  }

 private:
  void read_loop() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::string output_;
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
