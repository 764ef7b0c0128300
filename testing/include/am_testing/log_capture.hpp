// Sinks that keep the log lines a test produces.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace am_testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Every message logged through it, with its level.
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
    lines_.push_back({msg.level, std::string{msg.payload.data(), msg.payload.size()}});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// The newest `size` lines, each formatted by `pattern` ("%l|%v") without its line end.
class FormattedLines {
 public:
  FormattedLines(std::size_t size, const std::string& pattern)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(size)) {
    sink_->set_pattern(pattern);
  }

  const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& sink() const { return sink_; }

  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace am_testing
