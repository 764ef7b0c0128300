// What the display writes outside its frames: the header printed once at start, and the
// writes themselves, which never fail the caller.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/terminal_writer.hpp"
#include "display_escapes.hpp"

namespace alert_monitor {

using namespace display_text;

namespace {

// The disposition belongs to the whole process. Without it, a write to a pipe whose reader has
// gone would end the program by signal; ignored, the same write fails with EPIPE and the writer
// can drop the frame.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

void write_all_ignoring_errors(int fd, std::string_view bytes) noexcept {
  // Counted over the whole call and not reset by progress: 50 waits of 20 ms bound the time spent
  // waiting for room at about one second.
  int stalls = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A write may take part of the bytes: with 6000 of 10000 accepted, the loop goes on with the
    // last 4000.
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalls++ < 50) {
      // Someone made the descriptor non-blocking: wait a little for room, but never long.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    // A write of 0 bytes ends here too, so the loop can't spin. What was accepted before stays
    // written.
    return;  // EPIPE, EIO, ...: the frame is dropped.
  }
}

DisplayOutput DisplayOutput::standard() { return descriptors(STDOUT_FILENO, STDERR_FILENO); }

DisplayOutput DisplayOutput::descriptors(int out_fd, int err_fd) {
  // Has to come before the first write to either descriptor.
  ignore_sigpipe_once();
  // The lambdas share this one writer, so bytes held through `hold` are the ones `release` writes.
  // It lives until the last of them is destroyed.
  auto writer = std::make_shared<TerminalWriter>(out_fd);
  return DisplayOutput{
      [writer](std::string_view bytes) { writer->write_piece(bytes); },
      [err_fd](std::string_view bytes) { write_all_ignoring_errors(err_fd, bytes); },
      [] {
        return to_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now()));
      },
      [writer] { writer->hold(); },
      [writer] { writer->release(); },
      [writer](std::string_view frame, bool bell) { writer->write_frame(frame, bell); },
      writer};
}

std::string TerminalDisplay::header_text() const {
  std::string out;
  fmt::format_to(std::back_inserter(out), "{}Alert Monitor{}\n", kBold, kReset);
  fmt::format_to(std::back_inserter(out), "{}Monitoring: halvenor.alerts.evaluated{}\n", kDim,
                 kReset);
  out += "\n";
  fmt::format_to(std::back_inserter(out), "{}Alert Types:{}\n", kDim, kReset);
  out += "  ";
  using halvenor::AlertType;
  struct Kind {
    std::string_view colour;
    std::string_view code;
    AlertType type;
  };
  // The order here is the order of the legend. The letters are written out in this table, while
  // the names come from legend_label.
  const Kind kinds[] = {{kGreen, "H", AlertType::HodBreak},
                        {kRed, "L", AlertType::LodBreak},
                        {kBlue, "V", AlertType::VolumeAcceleration},
                        {kMagenta, "T", AlertType::TopReversal},
                        {kCyan, "B", AlertType::BottomReversal},
                        {kYellow, "S", AlertType::Squeeze},
                        {kYellow, "M", AlertType::MicroSqueeze}};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    // The gap goes before each kind but the first, so the line has no trailing blanks.
    if (i > 0) out += "  ";
    out += kinds[i].colour;
    out += kinds[i].code;
    out += kReset;
    out += ' ';
    out += legend_label(kinds[i].type);
  }
  out += "\n\n";
  fmt::format_to(std::back_inserter(out), "{}Quality Tiers:{}\n", kDim, kReset);
  fmt::format_to(std::back_inserter(out), "  {}A{} High  {}B{} Medium  {}C{} Low\n", kGreen, kReset,
                 kYellow, kReset, kDim, kReset);
  out += "\n";
  fmt::format_to(std::back_inserter(out), "{}Columns:{}\n", kDim, kReset);
  out += "  RS = Reverse Split Date (if recent)\n";
  out += "  NEWS = Breaking News Keywords\n";
  out += "\n";
  // In a terminal narrower than a line, the line is cut rather than wrapped.
  if (size_.columns != 0) return cut_lines(out, size_.columns);
  // Zero columns means the width isn't known, and the text is returned whole.
  return out;
}

}  // namespace alert_monitor
