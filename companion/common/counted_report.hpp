#pragma once

// Failures that repeat while their cause lasts (every retry of a connect to
// a server that refuses, every accept without a descriptor): at most one line
// a second per cause says so, with the count of those it stands for. Failures
// counted after the last line are written about a second later when the cause
// fails no more, and at the program's end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace tenvar::companion {

inline constexpr auto k_report_interval = std::chrono::seconds(1);

// Counts one failure of `cause`. When a line is due, answers how many were
// counted since the last one (0 for the first); nothing when only counted,
// and then a line "<cause>; N more such failure(s) since the last line" at
// `level` follows unless the caller's next line carries the count first.
[[nodiscard]] std::optional<std::uint64_t> report_due(
    std::string_view cause, spdlog::level::level_enum level = spdlog::level::info);

// "; N more such failure(s) since the last line", or nothing for 0.
[[nodiscard]] std::string more_such(std::uint64_t earlier);

}  // namespace tenvar::companion
