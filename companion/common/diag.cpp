/*
 * Provides the program's single logger, created on first call as a function-local static that
 * writes timestamped lines to standard error. It also maps the configured LogLevel to the logger's
 * threshold.
 */
#include "diag.hpp"

#include <memory>

#include <spdlog/sinks/stdout_sinks.h>

namespace tenvar::companion {

spdlog::logger& diag() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto made = std::make_shared<spdlog::logger>("proxy-client",
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %v");
    // Flushing at trace level flushes every line as it is written, so no line waits in a buffer.
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return *logger;
}

void set_diag_level(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      diag().set_level(spdlog::level::debug);
      break;
    case LogLevel::info:
      diag().set_level(spdlog::level::info);
      break;
    case LogLevel::warning:
      diag().set_level(spdlog::level::warn);
      break;
    case LogLevel::error:
      diag().set_level(spdlog::level::err);
      break;
  }
}

}  // namespace tenvar::companion
