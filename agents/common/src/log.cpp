/*
 * Hands out spdlog loggers by target name. An installed provider is asked first; without one, or
 * when it returns null, a logger is looked up or built once per target and cached.
 */
#include "halvenor_common/log.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <string>

namespace halvenor {
namespace {

struct Registry {
  std::mutex mutex;
  LoggerProvider provider;
  // std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> defaults;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void set_log_sink_provider(LoggerProvider provider) {
  auto& r = registry();
  std::lock_guard lock{r.mutex};
  r.provider = std::move(provider);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  LoggerProvider provider;
  {
    std::lock_guard lock{r.mutex};
    // Copied so that the provider runs without the mutex held and may itself call back into these
    // functions.
    provider = r.provider;
  }
  if (provider) {
    if (auto lg = provider(target)) return lg;
  }
  std::lock_guard lock{r.mutex};
  if (auto it = r.defaults.find(target); it != r.defaults.end()) return it->second;
  std::shared_ptr<spdlog::logger> lg;
  if (auto registered = spdlog::get(std::string{target})) {
    lg = registered;
  } else {
    // Not registered in spdlog's registry, so that an application helper that registers its
    // own logger under the same name later is not shadowed.
    if (auto def = spdlog::default_logger()) {
      // The sinks are shared with the default logger, but the level is copied at first use, so
      // later level changes there do not reach this logger.
      lg = std::make_shared<spdlog::logger>(std::string{target}, def->sinks().begin(),
                                            def->sinks().end());
      lg->set_level(def->level());
    } else {
      lg = std::make_shared<spdlog::logger>(std::string{target});
    }
  }
  r.defaults.emplace(std::string{target}, lg);
  return lg;
}

}  // namespace halvenor
