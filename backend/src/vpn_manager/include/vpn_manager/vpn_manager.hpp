#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "vpn_manager/connection_state.hpp"

namespace tenvar::vpn_manager {

struct TrafficTotals {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

// The connection log keeps this many of the latest lines; older ones go.
inline constexpr std::size_t k_max_log_lines = 1000;

// The shared connection state record. Copies share one record. Every
// operation takes the lock once and releases it before returning, so a
// sequence of calls is never one snapshot. Its lock is the innermost one:
// starts and stops call in while they hold the process slot, so the record
// changes in the slot's order, and nothing is locked while it is held.
class VpnManager {
 public:
  VpnManager();

  [[nodiscard]] bool is_connected() const;
  void set_connected(bool connected) const;
  void set_server(std::optional<std::string> server) const;
  [[nodiscard]] std::optional<std::string> current_server() const;
  [[nodiscard]] TrafficTotals traffic_totals() const;
  // Wraps modulo 2^64, as the counters are plain unsigned totals.
  void add_traffic(std::uint64_t up, std::uint64_t down) const;
  void add_log(std::string line) const;
  [[nodiscard]] std::vector<std::string> log_lines() const;
  void clear_log_lines() const;

 private:
  struct Inner {
    mutable std::shared_mutex lock;
    ConnectionState state;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace tenvar::vpn_manager
