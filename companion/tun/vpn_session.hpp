#pragma once

// [vpn] mode = vpn: the TUN device, its address and routes, and the stack
// behind it, brought up together and taken down together.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "client_config.hpp"
#include "platform/result.hpp"
#include "socks_front.hpp"
#include "traffic_file.hpp"

namespace tenvar::companion {

// Why [vpn] mode = vpn cannot run in this process, known before anything is
// made: the exit code and the line for standard error. nullopt when it can.
struct VpnRefusal {
  int exit_code;
  std::string line;
};
[[nodiscard]] std::optional<VpnRefusal> vpn_mode_refusal();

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

  [[nodiscard]] const TrafficTotals& totals() const;
  void stop();  // routes removed, connections reset, device closed

 private:
  struct Parts;  // the routes and the stack, of the platform's own kinds
  VpnSession();
  std::unique_ptr<Parts> parts_;
  bool stopped_ = false;
};

}  // namespace tenvar::companion
