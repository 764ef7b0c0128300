// Replaying a monitor's recording: the lines, their pace and what each target gets of them.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "feed.hpp"

namespace alert_feed {
namespace {

// Far beyond any replay anyone waits for; keeps the pace in nanoseconds within 64 bits.
constexpr double kLongestDueSeconds = 10.0 * 365 * 24 * 3600;

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Walks a message list shared with other sources through its own index, so each source starts at
// the first message. The list is const and messages are handed out as copies.
class ReplaySource final : public MessageSource {
 public:
  explicit ReplaySource(std::shared_ptr<const std::vector<SourceMessage>> messages)
      : messages_(std::move(messages)) {}
  std::optional<SourceMessage> next() override {
    if (index_ == messages_->size()) return std::nullopt;
    return (*messages_)[index_++];
  }

 private:
  std::shared_ptr<const std::vector<SourceMessage>> messages_;
  std::size_t index_ = 0;
};

// "replay FILE: N messages; skipped: ..."
std::string skipped_text(const std::string& path, ReplayTarget target, const ReplayCounts& counts,
                         std::size_t max_line_bytes) {
  return fmt::format(
      "replay {}: {} messages; skipped: {} not a recording, {} longer than {} bytes, {} {}", path,
      counts.messages, counts.not_recording, counts.too_long, max_line_bytes,
      counts.other_target,
      target == ReplayTarget::Broker ? "not Evaluated (broker)"
                                     : "Evaluated (not served by an alert server)");
}

}  // namespace

std::optional<std::string> replay_text(const alert_monitor::RecordedLine& message,
                                       ReplayTarget target) {
  const bool evaluated = message.type == alert_monitor::RecordType::Evaluated;
  if (target == ReplayTarget::Broker) {
    if (!evaluated) return std::nullopt;
    return message.data;
  }
  if (evaluated) return std::nullopt;
  return fmt::format(R"({{"type":"{}","data":{}}})", to_string(message.type), message.data);
}

std::optional<SourceFactory> replay_source_factory(const std::string& path, double speed,
                                                   ReplayTarget target, ReplayCounts& counts,
                                                   std::string& error,
                                                   std::size_t max_line_bytes) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    error = fmt::format("cannot open {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    error = fmt::format("cannot replay {}: it is a directory", path);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    error = fmt::format("cannot replay {}: not a regular file or a pipe", path);
    return std::nullopt;
  }
  auto messages = std::make_shared<std::vector<SourceMessage>>();
  std::optional<std::chrono::system_clock::time_point> first;
  std::chrono::steady_clock::duration last_due{};
  LineReader reader{file.fd, max_line_bytes};
  std::string line;
  for (;;) {
    const auto result = reader.next(line);
    if (result == LineReader::Result::End) break;
    if (result == LineReader::Result::Error) {
      error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
      return std::nullopt;
    }
    if (result == LineReader::Result::TooLong) {
      ++counts.too_long;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto recorded = alert_monitor::parse_record_line(line);
    if (!recorded) {
      ++counts.not_recording;
      continue;
    }
    auto text = replay_text(*recorded, target);
    if (!text) {
      ++counts.other_target;
      continue;
    }
    if (!first) first = recorded->received;
    // The recorded pace, never backwards (a clock stepped back while recording).
    std::chrono::steady_clock::duration due{};
    if (speed > 0.0) {
      const double offset =
          std::chrono::duration<double>(recorded->received - *first).count() / speed;
      due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::clamp(offset, 0.0, kLongestDueSeconds)));
    }
    due = std::max(due, last_due);
    last_due = due;
    messages->push_back(
        SourceMessage{std::move(*text), std::string(to_string(recorded->type)), due});
    ++counts.messages;
  }
  if (messages->empty()) {
    error =
        fmt::format("nothing to replay: {}", skipped_text(path, target, counts, max_line_bytes));
    return std::nullopt;
  }
  std::shared_ptr<const std::vector<SourceMessage>> shared = std::move(messages);
  return SourceFactory{[shared] { return std::make_unique<ReplaySource>(shared); }};
}

std::string replay_summary(const std::string& path, ReplayTarget target,
                           const ReplayCounts& counts, std::size_t max_line_bytes) {
  return fmt::format("alert-feed: {}\n", skipped_text(path, target, counts, max_line_bytes));
}

std::optional<double> parse_speed(std::string_view text, std::string& error) {
  double speed = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), speed);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(speed) ||
      (speed != 0.0 && (speed < kMinSpeed || speed > kMaxSpeed))) {
    error = fmt::format("--speed {}: must be 0 (as fast as possible) or a number from {} to {}",
                        text, kMinSpeed, kMaxSpeed);
    return std::nullopt;
  }
  return speed;
}

LineReader::LineReader(int fd, std::size_t max_bytes)
    : fd_(fd), max_bytes_(max_bytes), buffer_(64 * 1024) {}

LineReader::Result LineReader::next(std::string& line) {
  line.clear();
  bool any = false;
  bool too_long = false;
  for (;;) {
    if (begin_ == end_) {
      ssize_t n = 0;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Result::Error;
      if (n == 0) {
        if (!any) return Result::End;
        return too_long ? Result::TooLong : Result::Line;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    any = true;
    const char* from = buffer_.data() + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
    const std::size_t length =
        newline != nullptr ? static_cast<std::size_t>(newline - from) : end_ - begin_;
    if (!too_long) {
      if (line.size() + length > max_bytes_) {
        too_long = true;
        line.clear();
      } else {
        line.append(from, length);
      }
    }
    begin_ += length;
    if (newline != nullptr) {
      ++begin_;
      return too_long ? Result::TooLong : Result::Line;
    }
  }
}

}  // namespace alert_feed
