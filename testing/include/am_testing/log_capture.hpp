// Sinks that keep the log lines a test produces.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace am_testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  std::string target;  // the logger's name, such as "alert_monitor_core::quic_consumer"
};

// Every message logged through it, with its level and target.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock{mutex_};
    return lines_;
  }
  std::size_t count(spdlog::level::level_enum level, const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += (l.level == level && l.text == text) ? 1 : 0;
    return n;
  }
  std::size_t count_containing(const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock{mutex_};
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string{msg.payload.data(), msg.payload.size()},
                      std::string{msg.logger_name.data(), msg.logger_name.size()}});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// The newest `size` lines, each formatted by `pattern` ("%l|%v") without its line end, of the
// logger the sink is added to by `add` and taken from by `remove` while this object lives.
class FormattedLines {
 public:
  using Sink = std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>;

  FormattedLines(std::size_t size, const std::string& pattern,
                 const std::function<void(spdlog::sink_ptr)>& add,
                 std::function<void(const spdlog::sink_ptr&)> remove)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(size)),
        remove_(std::move(remove)) {
    sink_->set_pattern(pattern);
    add(sink_);
  }
  ~FormattedLines() { remove_(sink_); }
  FormattedLines(const FormattedLines&) = delete;
  FormattedLines& operator=(const FormattedLines&) = delete;

  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }
  // The kept lines holding `part`.
  std::size_t count(std::string_view part) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(),
                      [part](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  // Polls every 10 ms until `part` stands in `times` lines or `timeout` passes.
  bool wait_for(std::string_view part, std::chrono::milliseconds timeout,
                std::size_t times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (count(part) >= times) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  Sink sink_;
  std::function<void(const spdlog::sink_ptr&)> remove_;
};

}  // namespace am_testing
