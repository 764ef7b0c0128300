/*
 * Limits repeated log lines to kBurst per period and reports how many were dropped. The count
 * travels with the first line of the next period, or is taken by flush(), which the destructor
 * also calls so that a last burst is still reported.
 */
#include "alert_monitor_core/log_limit.hpp"

#include "alert_monitor_core/log.hpp"

namespace alert_monitor::log {

RateLimiter::Verdict RateLimiter::admit(Clock::time_point now) {
  Verdict verdict;
  // A period opens with the first line at or after the old one's end, so idle time opens none.
  // With a burst of 5 and seven lines in one period, the next period's first line carries left_out
  // = 2.
  if (!started_ || now - period_start_ >= kPeriod) {
    started_ = true;
    period_start_ = now;
    written_ = 0;
    verdict.left_out = std::exchange(left_out_, 0);
  }
  if (written_ < kBurst) {
    ++written_;
    verdict.write = true;
  } else {
    ++left_out_;
  }
  return verdict;
}

std::uint64_t RateLimiter::take_left_out() noexcept { return std::exchange(left_out_, 0); }

LimitedLine::LimitedLine(std::string_view target, spdlog::level::level_enum level, std::string kind,
                         Now now)
    : logger_(get(target)), level_(level), kind_(std::move(kind)), now_(std::move(now)) {}

LimitedLine::~LimitedLine() { flush(); }

void LimitedLine::flush() {
  if (const std::uint64_t count = limiter_.take_left_out(); count > 0) write_left_out(count);
}

void LimitedLine::write_left_out(std::uint64_t count) {
  logger_->log(level_, "Suppressed {} similar log line{}: {}", count, count == 1 ? "" : "s", kind_);
}

}  // namespace alert_monitor::log
