/*
 * Gives out named spdlog loggers that all write through one shared sink, so a change of outputs
 * also reaches loggers handed out earlier. One level applies to them all and starts at off, so
 * nothing is written until set_level is called. One mutex covers both creating a logger and
 * changing the level.
 */
#include "alert_monitor_core/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "halvenor_common/log_text.hpp"

namespace alert_monitor::log {
namespace {

// Hands every message on as one line: what would break the line or reach a reader's terminal
// escaped, and cut at kLogMessageMaxBytes. Our own messages hold none of it, so they pass as
// they are.
class OneLineSink final : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (payload.size() <= kLogMessageMaxBytes && halvenor::log_text_is_plain(payload)) {
      spdlog::sinks::dist_sink_mt::sink_it_(msg);
      return;
    }
    std::string line;
    halvenor::append_log_text(payload, kLogMessageMaxBytes, line);
    // The copy keeps level, logger name and time; only its payload is redirected. That payload is
    // a view into line, so line must outlive the call below.
    spdlog::details::log_msg escaped = msg;
    escaped.payload = spdlog::string_view_t(line.data(), line.size());
    spdlog::sinks::dist_sink_mt::sink_it_(escaped);
  }
};

std::shared_ptr<OneLineSink> shared_sink() {
  static auto sink = std::make_shared<OneLineSink>();
  return sink;
}

struct Levels {
  std::mutex mutex;
  spdlog::level::level_enum level = spdlog::level::off;
};
Levels& levels() {
  static Levels l;
  return l;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::string name{target};
  auto& l = levels();
  // Held from lookup to registration: two threads asking for the same new name would otherwise
  // both register it, and spdlog throws on a duplicate name.
  std::lock_guard lock{l.mutex};
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_level(l.level);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) { shared_sink()->set_sinks(std::move(sinks)); }
void add_sink(spdlog::sink_ptr sink) { shared_sink()->add_sink(std::move(sink)); }
void remove_sink(const spdlog::sink_ptr& sink) { shared_sink()->remove_sink(sink); }

void set_level(spdlog::level::level_enum level) {
  auto& l = levels();
  // With the same lock as get(), a logger being created is either registered before apply_all runs
  // or starts with the new level.
  std::lock_guard lock{l.mutex};
  l.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& lg) { lg->set_level(level); });
}

}  // namespace alert_monitor::log
