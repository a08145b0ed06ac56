/*
 * Each method takes the shared record's lock exactly once. Readers take a shared lock and return
 * copies, so no reference into the record outlives the lock; writers take an exclusive one.
 */
#include "vpn_manager/vpn_manager.hpp"

#include <mutex>

namespace tenvar::vpn_manager {

// Each constructed manager starts a fresh record; copies of it share that record through the
// pointer.
VpnManager::VpnManager() : inner_(std::make_shared<Inner>()) {}

bool VpnManager::is_connected() const {
  std::shared_lock lock(inner_->lock);
  return inner_->state.connected;
}

void VpnManager::set_connected(bool connected) const {
  std::unique_lock lock(inner_->lock);
  inner_->state.connected = connected;
}

void VpnManager::set_server(std::optional<std::string> server) const {
  std::unique_lock lock(inner_->lock);
  inner_->state.server = std::move(server);
}

std::optional<std::string> VpnManager::current_server() const {
  std::shared_lock lock(inner_->lock);
  return inner_->state.server;
}

TrafficTotals VpnManager::traffic_totals() const {
  std::shared_lock lock(inner_->lock);
  return {inner_->state.bytes_up, inner_->state.bytes_down};
}

void VpnManager::add_traffic(std::uint64_t up, std::uint64_t down) const {
  std::unique_lock lock(inner_->lock);
  inner_->state.bytes_up += up;
  inner_->state.bytes_down += down;
}

void VpnManager::add_log(std::string line) const {
  std::unique_lock lock(inner_->lock);
  // With 1000 lines stored, 1000 - 1000 + 1 = 1 oldest line is erased before the push, so the log
  // stays at 1000. Erasing from the front moves every remaining line down.
  auto& logs = inner_->state.logs;
  // A long session must not grow the record without bound.
  if (logs.size() >= k_max_log_lines)
    logs.erase(logs.begin(),
               logs.begin() + static_cast<std::ptrdiff_t>(logs.size() - k_max_log_lines + 1));
  logs.push_back(std::move(line));
}

std::vector<std::string> VpnManager::log_lines() const {
  std::shared_lock lock(inner_->lock);
  // A copy, oldest first, so callers can read it after the lock is released.
  return inner_->state.logs;
}

void VpnManager::clear_log_lines() const {
  std::unique_lock lock(inner_->lock);
  inner_->state.logs.clear();
}

}  // namespace tenvar::vpn_manager
