#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::commands {

struct TrafficStats {
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  friend bool operator==(const TrafficStats&, const TrafficStats&) = default;
};

void to_json(nlohmann::ordered_json& out, const TrafficStats& stats);

// Strict reading of "zrk_traffic.json": one object with both keys (each once)
// or an array of exactly two, non-negative whole numbers that fit 64 bits,
// white space around, nothing else (a byte-order mark included).
[[nodiscard]] std::optional<TrafficStats> parse_traffic_file(std::string_view text);

// Totals the tunnel side wrote; zeros for both when the file is absent or
// its content is not exactly of the accepted form.
[[nodiscard]] TrafficStats get_traffic();

// Adds a fixed 1 KiB up and 2 KiB down per call while connected, then reports
// the record's totals.
[[nodiscard]] TrafficStats get_traffic_stats(const vpn_manager::VpnManager& vpn);

}  // namespace tenvar::commands
