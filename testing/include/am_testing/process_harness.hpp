// Test harness for end-to-end runs of the real alert-monitor binary: the monitor on the slave
// side of a pseudo-terminal (read through the master like a terminal emulator would, with a
// reader that can be paused or hung up), alert-feed as a child process with its stdout event
// lines collected, the part of the monitor's log file appended during a test (every test process
// gives its monitors a log file of its own), and the process figures of /proc (resident memory,
// open descriptors, CPU time).
//
// Header only: it is included by the integration tests of this directory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "am_testing/text.hpp"
#include "am_testing/wait.hpp"

extern char** environ;

namespace alert_monitor::process_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + 1))
    ++n;
  return n;
}

// The number written just before the last `suffix` in `text` (" 25 alerts (": 25), or just
// after the last `prefix` (" NO DATA 3s": 3).
inline std::optional<std::size_t> number_before_last(std::string_view text,
                                                     std::string_view suffix) {
  const auto at = text.rfind(suffix);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == at || at - start > 18) return std::nullopt;
  return std::stoull(std::string(text.substr(start, at - start)));
}
inline std::optional<std::size_t> number_after_last(std::string_view text,
                                                    std::string_view prefix) {
  const auto at = text.rfind(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + prefix.size();
  auto end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == start || end - start > 18) return std::nullopt;
  return std::stoull(std::string(text.substr(start, end - start)));
}

using am_testing::eventually;
using am_testing::lines_with;

// ---- where the programs are -------------------------------------------------------------------

inline std::string monitor_binary() {
  if (const char* env = std::getenv("AM_MONITOR_BIN"); env != nullptr && *env != '\0') return env;
#ifdef AM_MONITOR_BIN
  return AM_MONITOR_BIN;
#else
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin" /
          "alert-monitor")
      .string();
#endif
}

// alert-feed is built beside the monitor.
inline std::string feed_binary() {
  if (const char* env = std::getenv("AM_ALERT_FEED"); env != nullptr && *env != '\0') return env;
#ifdef AM_ALERT_FEED
  return AM_ALERT_FEED;
#else
  return (std::filesystem::path(monitor_binary()).parent_path() / "alert-feed").string();
#endif
}

// ---- a scratch directory, removed with everything in it --------------------------------------

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "am-faults-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, std::string_view text) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

// ---- the log file of the monitors a test starts ----------------------------------------------

// The monitor logs to /tmp/alert-monitor.log unless ALERT_MONITOR_LOG_FILE names another file.
// The monitors of one test process log to a file of their own in a private directory (removed
// when the process ends), so that tests running at the same time never see each other's lines;
// MonitorOptions passes it on and LogTail reads it unless told otherwise.
inline const std::string& test_log_file() {
  struct Directory {
    Directory() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "am-test-log-XXXXXX").string();
      if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
      // A forked child that exits through exit() must not take the directory with it.
      std::error_code ec;
      if (!path.empty() && ::getpid() == owner) std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
    pid_t owner = ::getpid();
  };
  static const Directory directory;
  static const std::string file =
      directory.path.empty() ? std::string("/tmp/alert-monitor.log")
                             : (directory.path / "alert-monitor.log").string();
  return file;
}

// ---- figures of a running process ----------------------------------------------------------

// One figure in KiB from /proc/PID/status (such as "VmRSS"), or nothing once the process is gone.
inline std::optional<long> status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

// Resident set size (VmRSS).
inline std::optional<long> rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// The largest resident set size so far (VmHWM).
inline std::optional<long> peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

// Resident anonymous memory (RssAnon): what the process itself holds, without the pages of its
// program and libraries.
inline std::optional<long> rss_anon_kib(pid_t pid) { return status_kib(pid, "RssAnon"); }

// Number of open file descriptors.
inline std::optional<int> fd_count(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

// User plus system CPU time in seconds.
inline std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Field 3 (state) is fields[0]; utime and stime are fields 14 and 15.
  if (fields.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// True when `pid` holds an established TCP connection to 127.0.0.1:`port` (its network
// namespace's table, filtered by the remote end).
inline bool has_established_tcp_to(pid_t pid, int port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "01") return true;
  }
  return false;
}

// ---- the part of a log file written after a point in time ----------------------------------

class LogTail {
 public:
  explicit LogTail(std::string path = test_log_file()) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) start_ = static_cast<std::uintmax_t>(st.st_size);
  }

  // Everything appended since construction (the whole file if it has shrunk).
  std::string appended() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uintmax_t>(in.tellg());
    in.seekg(static_cast<std::streamoff>(size >= start_ ? start_ : 0));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::size_t count(std::string_view part) const { return count_of(appended(), part); }
  bool wait_for(std::string_view part, Clock::duration limit, std::size_t times = 1) const {
    return eventually([&] { return count(part) >= times; }, limit);
  }
  // The appended lines holding `part`.
  std::vector<std::string> lines_with(std::string_view part) const {
    return am_testing::lines_with(appended(), part);
  }

 private:
  std::string path_;
  std::uintmax_t start_ = 0;
};

// ---- child processes -------------------------------------------------------------------------

namespace detail {

inline void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The environment of a child: ours without the monitor's own variables (so that the
// developer's settings never leak into a test), plus `extra` ("NAME=value").
inline std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  static constexpr std::string_view kDropped[] = {
      "API_KEY=",         "RABBITMQ_URL=", "WEBSOCKET_URL=", "PROTOCOL=",     "QUIC_URL=",
      "HALVENOR_CONFIG=", "NO_COLOR=",     "TERM=",          "SSL_CERT_FILE=",
      "ALERT_MONITOR_LOG_FILE="};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (std::none_of(std::begin(kDropped), std::end(kDropped),
                     [&](std::string_view d) { return entry.rfind(d, 0) == 0; })) {
      env.emplace_back(entry);
    }
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Closes every descriptor above 2 in a freshly forked child.
inline void close_inherited() {
  const int top = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  for (int fd = 3; fd < std::min(top, 4096); ++fd) ::close(fd);
}

// Waits up to `limit` for `pid` to end; its wait status, or nothing.
inline std::optional<int> wait_for_exit(pid_t pid, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace detail

// alert-feed as a child process; every line it prints is kept.
class FeedProcess {
 public:
  // `port` 0 lets the system pick one; the "listening" line names it.
  FeedProcess(std::vector<std::string> args, int port = 0) {
    std::vector<std::string> argv_text{feed_binary(), "--port", std::to_string(port)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto argv = detail::pointers(argv_text);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
      detail::close_inherited();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
    if (pid_ > 0 && wait_for("listening ", 15s)) {
      for (const auto& line : lines()) {
        if (line.rfind("listening ", 0) == 0) {
          base_ = line.substr(10);
          port_ = std::stoi(line.substr(line.rfind(':') + 1));
        }
      }
    }
  }
  ~FeedProcess() {
    kill(SIGKILL);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FeedProcess(const FeedProcess&) = delete;
  FeedProcess& operator=(const FeedProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // "ws://127.0.0.1:PORT", "wss://..." or "quic://..."
  const std::string& base() const { return base_; }

  // Sends `sig` and, unless it merely stops the process, waits for its end.
  void kill(int sig) {
    if (pid_ <= 0 || ended_) return;
    if (sig == SIGKILL || sig == SIGTERM) ::kill(pid_, SIGCONT);
    ::kill(pid_, sig);
    if (sig == SIGSTOP || sig == SIGCONT) return;
    if (!detail::wait_for_exit(pid_, 10s)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ended_ = true;
  }

  // Where a line must hold the text it is looked for by.
  enum class Match { Anywhere, Start, Whole };

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view part, Match how = Match::Anywhere) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(),
                      [&](const std::string& l) { return matches(l, part, how); }));
  }
  bool wait_for(std::string_view part, Clock::duration limit, std::size_t times = 1,
                Match how = Match::Anywhere) {
    std::unique_lock lock(mutex_);
    // Each line is looked at once: a feed that prints a line per message (100,000 in a burst)
    // must not cost a scan of every line so far at each new one, with the reader kept waiting
    // for the lock meanwhile (which in the end stalls the feed's own writes).
    std::size_t looked_at = 0;
    std::size_t found = 0;
    return cv_.wait_for(lock, limit, [&] {
      for (; looked_at < lines_.size(); ++looked_at) {
        if (matches(lines_[looked_at], part, how)) ++found;
      }
      return found >= times;
    });
  }

 private:
  static bool matches(std::string_view line, std::string_view part, Match how) {
    switch (how) {
      case Match::Start:
        return line.starts_with(part);
      case Match::Whole:
        return line == part;
      case Match::Anywhere:
        break;
    }
    return contains(line, part);
  }

  void read_lines() {
    std::string pending;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, nl));
        }
        cv_.notify_all();
        pending.erase(0, nl + 1);
      }
    }
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::string base_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct MonitorOptions {
  explicit MonitorOptions(std::vector<std::string> arguments) : args(std::move(arguments)) {}
  MonitorOptions& with_env(std::string entry) {
    env.push_back(std::move(entry));
    return *this;
  }
  MonitorOptions& with_stderr_piped() {
    stderr_to_pipe = true;
    return *this;
  }
  // Standard output goes to a pipe of its own (read like the terminal, see
  // MonitorProcess::pause_output_pipe) instead of the terminal.
  MonitorOptions& with_stdout_piped() {
    stdout_to_pipe = true;
    return *this;
  }
  MonitorOptions& with_hangup_ignored() {
    ignore_hangup = true;
    return *this;
  }
  // Another program than the monitor, started with `terminal_env` ("NAME=value") in place of
  // TERM=xterm and NO_COLOR=1.
  MonitorOptions& with_program(std::string path, std::vector<std::string> terminal_env) {
    program = std::move(path);
    base_env = std::move(terminal_env);
    return *this;
  }
  // The log file the monitor is given (ALERT_MONITOR_LOG_FILE); empty: none, so that it logs to
  // its standard path, /tmp/alert-monitor.log.
  MonitorOptions& with_log_file(std::string path) {
    log_file = std::move(path);
    return *this;
  }
  MonitorOptions& with_size(unsigned short terminal_rows, unsigned short terminal_columns) {
    rows = terminal_rows;
    columns = terminal_columns;
    return *this;
  }

  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // extra "NAME=value" entries
  bool stderr_to_pipe = false;    // else standard error is the terminal too
  bool stdout_to_pipe = false;    // else standard output is the terminal
  bool ignore_hangup = false;     // start with SIGHUP ignored, as under nohup
  std::string program = monitor_binary();
  std::vector<std::string> base_env{"TERM=xterm", "NO_COLOR=1"};
  std::string log_file = test_log_file();
  unsigned short rows = 40;
  unsigned short columns = 160;
};

// The real monitor (or another program) on a pseudo-terminal, of 40 x 160 unless told. A reader
// thread plays the terminal: it takes everything written to the master side, unless paused;
// `hang_up` closes the master.
class MonitorProcess {
 public:
  static constexpr std::size_t kKeptOutput = 8u << 20;  // the newest bytes of the screen kept

  explicit MonitorProcess(MonitorOptions options) {
    std::vector<std::string> argv_text{options.program};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    auto argv = detail::pointers(argv_text);
    std::vector<std::string> extra = options.base_env;
    if (!options.log_file.empty()) extra.push_back("ALERT_MONITOR_LOG_FILE=" + options.log_file);
    extra.insert(extra.end(), options.env.begin(), options.env.end());
    auto env_text = detail::child_environment(extra);
    auto envp = detail::pointers(env_text);

    winsize size{};
    size.ws_row = options.rows;
    size.ws_col = options.columns;
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
    detail::set_cloexec(master_);
    int err[2] = {-1, -1};
    if (options.stderr_to_pipe && ::pipe2(err, O_CLOEXEC) != 0) return;
    int out[2] = {-1, -1};
    if (options.stdout_to_pipe && ::pipe2(out, O_CLOEXEC) != 0) return;
    const bool ignore_hangup = options.ignore_hangup;

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, STDIN_FILENO);
      ::dup2(out[1] >= 0 ? out[1] : slave, STDOUT_FILENO);
      ::dup2(err[1] >= 0 ? err[1] : slave, STDERR_FILENO);
      detail::close_inherited();
      struct sigaction sa {};
      sa.sa_handler = ignore_hangup ? SIG_IGN : SIG_DFL;
      ::sigaction(SIGHUP, &sa, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(slave);
    if (err[1] >= 0) {
      ::close(err[1]);
      err_fd_ = err[0];
      err_reader_ = std::thread([this] { read_stderr(); });
    }
    if (out[1] >= 0) {
      ::close(out[1]);
      out_fd_ = out[0];
      out_reader_ = std::thread([this] { read_screen(out_fd_, pipe_paused_); });
    }
    reader_ = std::thread([this] { read_screen(master_, paused_); });
  }

  ~MonitorProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    if (out_reader_.joinable()) out_reader_.join();
    if (master_ >= 0) ::close(master_);
    if (err_fd_ >= 0) ::close(err_fd_);
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The newest output to the terminal (standard output, and standard error unless piped).
  std::string screen() {
    std::lock_guard lock(mutex_);
    return screen_;
  }
  std::uint64_t screen_bytes() {
    std::lock_guard lock(mutex_);
    return screen_total_;
  }
  // Everything written to standard error when it is a pipe.
  std::string error_output() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  bool wait_for_screen(std::string_view part, Clock::duration limit) {
    return eventually([&] { return contains(screen(), part); }, limit);
  }
  // The count on the status line of the newest frame (" N alerts (").
  std::optional<std::size_t> shown_alerts() { return number_before_last(screen(), " alerts ("); }
  // Waits for a status line counting at least `n` alerts. A frame the terminal could not take in
  // time gives way to a newer one, so a count on the way may never reach the screen: a count
  // that keeps growing is waited for as a lower bound, never as an exact value.
  bool wait_for_alerts_shown(std::size_t n, Clock::duration limit) {
    return eventually([&] { return shown_alerts().value_or(0) >= n; }, limit);
  }
  // Waits for `part` in what the terminal receives from now on.
  bool wait_for_new_screen(std::string_view part, Clock::duration limit) {
    const std::uint64_t from = screen_bytes();
    return eventually(
        [&] {
          std::lock_guard lock(mutex_);
          const std::uint64_t fresh = screen_total_ - from;
          const std::size_t keep = static_cast<std::size_t>(
              std::min<std::uint64_t>(fresh + part.size(), screen_.size()));
          return contains(std::string_view(screen_).substr(screen_.size() - keep), part);
        },
        limit);
  }

  // Stops and restarts the terminal's reading; while paused the program's writes pile up in
  // the terminal's buffer and then block.
  void pause_reading(bool paused) { paused_ = paused; }
  // The same for standard output's pipe (with_stdout_piped); its reader goes on apart from
  // the terminal's.
  void pause_output_pipe(bool paused) { pipe_paused_ = paused; }

  // The terminal goes away: its master side is closed.
  void hang_up() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // The terminal's modes (those of the slave side, read through the master).
  std::optional<termios> modes() const {
    termios t{};
    if (master_ < 0 || ::tcgetattr(master_, &t) != 0) return std::nullopt;
    return t;
  }
  // The terminal's line discipline is in its usual line mode (canonical input with echo).
  std::optional<bool> line_mode() const {
    const auto t = modes();
    if (!t) return std::nullopt;
    return (t->c_lflag & ICANON) != 0 && (t->c_lflag & ECHO) != 0;
  }

  // Writes `bytes` to the terminal as typed input; false unless all of them went.
  bool type(std::string_view bytes) {
    if (master_ < 0) return false;
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

  // The wait status once the program has ended, waiting at most `limit`.
  std::optional<int> wait_exit(Clock::duration limit) {
    if (!status_ && pid_ > 0) status_ = detail::wait_for_exit(pid_, limit);
    if (status_) std::this_thread::sleep_for(100ms);  // the readers catch the last bytes
    return status_;
  }

  // Types q and waits at most `limit` for the end: empty when the program exited with status 0,
  // else what happened instead.
  std::string quit(Clock::duration limit) {
    type("q");
    const auto status = wait_exit(limit);
    if (!status) return "still running after q";
    if (!WIFEXITED(*status)) return "wait status " + std::to_string(*status);
    if (WEXITSTATUS(*status) != 0) return "exit status " + std::to_string(WEXITSTATUS(*status));
    return {};
  }

 private:
  // What `fd` passes on goes to the screen, unless `paused`.
  void read_screen(int fd, const std::atomic<bool>& paused) {
    char buffer[65536];
    while (!stop_) {
      if (paused) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // EIO: nobody holds the slave side any more
        std::this_thread::sleep_for(10ms);
        continue;
      }
      std::lock_guard lock(mutex_);
      screen_.append(buffer, static_cast<std::size_t>(n));
      screen_total_ += static_cast<std::uint64_t>(n);
      if (screen_.size() > kKeptOutput) screen_.erase(0, screen_.size() - kKeptOutput / 2);
    }
  }

  void read_stderr() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      stderr_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int master_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::thread err_reader_;
  std::thread out_reader_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> paused_ = false;
  std::atomic<bool> pipe_paused_ = false;
  std::mutex mutex_;
  std::string screen_;
  std::uint64_t screen_total_ = 0;
  std::string stderr_;
};

}  // namespace alert_monitor::process_testing
