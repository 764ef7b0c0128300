// Log lines of a kind the far side can cause at any rate (a message that does not decode, a
// ping), kept to a few a second, with a count of the ones left out:
//
//   LimitedLine undecodable{"alert_monitor_core::ws_consumer", spdlog::level::warn,
//                           "Failed to parse WebSocket message"};
//   undecodable.write("Failed to parse WebSocket message: {} - {}", ...);
//
// writes the first RateLimiter::kBurst lines of a second; the lines after them are counted, and
// the count is written as "Suppressed 57 similar log lines: Failed to parse WebSocket message"
// at the same level, just before the next line that is written (at most once a period) and
// when the LimitedLine goes (the end of a connection).
#pragma once

#include <fmt/core.h>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace alert_monitor::log {

// Decides which lines of one kind are written; no I/O. A period starts with a line written
// after the previous period ended; in it, the first kBurst lines are written and the rest left
// out and counted. The count is due with the first line of the next period.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kBurst = 5;
  static constexpr Clock::duration kPeriod = std::chrono::seconds(1);

  struct Verdict {
    bool write = false;          // write this line
    std::uint64_t left_out = 0;  // before it, write that this many like lines were left out
  };

  // One line of the kind at `now` (times never go back).
  Verdict admit(Clock::time_point now);
  // The lines left out whose count is not written yet; they count as written from now on.
  std::uint64_t take_left_out() noexcept;

 private:
  bool started_ = false;
  Clock::time_point period_start_{};
  std::uint32_t written_ = 0;
  std::uint64_t left_out_ = 0;
};

// One kind of log line written through a RateLimiter. `kind` names it in the count line (the
// line's wording before its first placeholder). For one task at a time.
class LimitedLine {
 public:
  using Now = std::function<RateLimiter::Clock::time_point()>;

  LimitedLine(std::string_view target, spdlog::level::level_enum level, std::string kind,
              Now now = &RateLimiter::Clock::now);
  ~LimitedLine();  // writes the count still due
  LimitedLine(const LimitedLine&) = delete;
  LimitedLine& operator=(const LimitedLine&) = delete;

  template <class... Args>
  void write(fmt::format_string<Args...> format, Args&&... args) {
    if (!logger_->should_log(level_)) return;
    const RateLimiter::Verdict verdict = limiter_.admit(now_());
    if (verdict.left_out > 0) write_left_out(verdict.left_out);
    if (verdict.write) logger_->log(level_, format, std::forward<Args>(args)...);
  }
  // Writes the count of the lines left out that is still due, if any.
  void flush();

 private:
  void write_left_out(std::uint64_t count);

  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
  std::string kind_;
  Now now_;
  RateLimiter limiter_;
};

}  // namespace alert_monitor::log
