/*
 * The process-wide logger registry: target looks a name up under the mutex and, on first use,
 * makes a logger whose only sink is the shared fan-out, so a sink added through sinks() hears
 * every target.
 */
#include "platform/log.hpp"

#include <map>
#include <mutex>
#include <string>

namespace tenvar::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  // std::less<> lets find take the string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: loggers outlive static teardown
  return *instance;
}

}  // namespace

spdlog::logger& target(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(name), r.fan_out);
    // Trace lets every line through; the sinks do any filtering.
    logger->set_level(spdlog::level::trace);
    it = r.loggers.emplace(std::string(name), std::move(logger)).first;
  }
  return *it->second;
}

spdlog::sinks::dist_sink_mt& sinks() { return *registry().fan_out; }

}  // namespace tenvar::log
