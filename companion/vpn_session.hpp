#pragma once

// [vpn] mode = vpn: the TUN device, its address and routes, and the stack
// behind it, brought up together and taken down together.

#include <filesystem>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "client_config.hpp"
#include "platform/result.hpp"
#include "socks_front.hpp"
#include "traffic_file.hpp"
#include "tun_routes.hpp"
#include "tun_stack.hpp"

namespace tenvar::companion {

class VpnSession {
 public:
  // Call before any thread starts (it forks the route keeper). On failure
  // nothing it made is left behind.
  [[nodiscard]] static Result<std::unique_ptr<VpnSession>> start(
      asio::io_context& io, const ClientConfig& config, const std::vector<TunnelServer>& servers,
      const std::filesystem::path& folder);
  ~VpnSession();
  VpnSession(const VpnSession&) = delete;
  VpnSession& operator=(const VpnSession&) = delete;

  [[nodiscard]] const TrafficTotals& totals() const { return stack_->totals(); }
  [[nodiscard]] const std::string& device_name() const { return device_name_; }
  void stop();  // routes removed, connections reset, device closed

 private:
  VpnSession() = default;
  TunRoutes routes_;
  std::unique_ptr<TunStack> stack_;
  std::string device_name_;
  bool stopped_ = false;
};

}  // namespace tenvar::companion
