/*
 * Hands out named spdlog loggers that all write to one shared sink, so sinks added or removed
 * later also reach loggers already handed out. The level in Levels is given to new loggers, and
 * set_level applies it to registered ones. Both paths hold the same mutex, so a logger being
 * created cannot miss a level change.
 */
#include "alert_monitor_core/log.hpp"

#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace alert_monitor::log {
namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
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
  std::lock_guard lock{l.mutex};
  // Looking up and registering happen under one lock; spdlog throws when a name is registered
  // twice.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_level(l.level);
  // Flushes after every message, since trace is the lowest level.
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) { shared_sink()->set_sinks(std::move(sinks)); }
void add_sink(spdlog::sink_ptr sink) { shared_sink()->add_sink(std::move(sink)); }
void remove_sink(const spdlog::sink_ptr& sink) { shared_sink()->remove_sink(sink); }

void set_level(spdlog::level::level_enum level) {
  auto& l = levels();
  std::lock_guard lock{l.mutex};
  l.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& lg) { lg->set_level(level); });
}

}  // namespace alert_monitor::log
