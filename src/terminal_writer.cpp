#include "alert_monitor_tui/terminal_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "alert_monitor_tui/display.hpp"

namespace alert_monitor {

namespace {

// A description of our own of the terminal or pipe `fd` refers to, non-blocking; -1 for
// anything else or when it cannot be opened.
//
// The description behind `fd` is shared with the shell that started us and with every other
// program on the same terminal: made non-blocking, their writes would fail with EAGAIN while
// we run. Opening the object again through /proc gives the same terminal or pipe with status
// flags of our own. A file is not opened again (a second description would write from its
// start), nor is a socket (it cannot be).
int own_description(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  const bool terminal = S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
  if (!terminal && !S_ISFIFO(st.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return -1;
  struct stat again {};
  if (::fstat(own, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino ||
      again.st_rdev != st.st_rdev) {
    ::close(own);
    return -1;
  }
  return own;
}

}  // namespace

TerminalWriter::TerminalWriter(int fd)
    : fd_(fd),
      own_fd_(own_description(fd)),
      max_held_(::isatty(fd) == 1 ? kTerminalHeld : kMaxHeld) {}

TerminalWriter::~TerminalWriter() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

void TerminalWriter::write_piece(std::string_view bytes) {
  schedule_.add_piece(bytes);
  written_or_left();
}

void TerminalWriter::write_frame(std::string_view frame, bool bell) {
  schedule_.add_frame(frame, bell);
  written_or_left();
}

void TerminalWriter::release() {
  holding_ = false;
  written_or_left();
}

void TerminalWriter::written_or_left() {
  if (schedule_.behind()) {
    // The wait for room writes it; without one, each new piece tries again.
    if (!on_left_) write_more();
    return;
  }
  if (holding_ && schedule_.waiting() < max_held_) return;
  write_more();
}

void TerminalWriter::write_more() {
  if (own_fd_ < 0) {
    write_all_ignoring_errors(fd_, schedule_.next());
    schedule_.drop();
    return;
  }
  while (schedule_.waiting() > 0) {
    const std::string_view bytes = schedule_.next();
    const ssize_t n = ::write(own_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      schedule_.taken(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      schedule_.taken(0);
      break;
    }
    schedule_.drop();  // EPIPE, EIO (the terminal has gone), ...: the output is dropped.
    return;
  }
  if (schedule_.behind() && on_left_) on_left_();
}

void TerminalWriter::finish(std::chrono::milliseconds limit) {
  holding_ = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    write_more();
    if (schedule_.waiting() == 0) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{own_fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  schedule_.drop();
}

void write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  TerminalWriter writer(fd);
  writer.write_piece(bytes);
  writer.finish(limit);
}

}  // namespace alert_monitor
