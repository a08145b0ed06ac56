#pragma once

// Diagnostics facade: one logger per source module, named as its target. All
// targets write into one fan-out sink that the shipped build leaves empty, so
// diagnostics go nowhere unless a test or a debugging build attaches a sink.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace tenvar::log {

inline constexpr std::string_view k_commands = "tenvar_win::commands";
inline constexpr std::string_view k_analytics = "tenvar_win::analytics";
inline constexpr std::string_view k_main = "tenvar_win";

// The logger for a target; created on first use and kept for the process.
[[nodiscard]] spdlog::logger& target(std::string_view name);

// The fan-out every target writes to.
[[nodiscard]] spdlog::sinks::dist_sink_mt& sinks();

inline spdlog::logger& commands() { return target(k_commands); }
inline spdlog::logger& analytics() { return target(k_analytics); }

}  // namespace tenvar::log

// Source file and line travel with each line.
#define TV_LOG(logger, level, ...) \
  (logger).log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define TV_DEBUG(logger, ...) TV_LOG(logger, spdlog::level::debug, __VA_ARGS__)
#define TV_INFO(logger, ...) TV_LOG(logger, spdlog::level::info, __VA_ARGS__)
#define TV_WARN(logger, ...) TV_LOG(logger, spdlog::level::warn, __VA_ARGS__)
#define TV_ERROR(logger, ...) TV_LOG(logger, spdlog::level::err, __VA_ARGS__)
