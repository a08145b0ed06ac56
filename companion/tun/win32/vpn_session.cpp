#include "vpn_session.hpp"

// Builds without a TUN driver (Windows, where it would be Wintun): the
// proxy mode only. The refusal comes before anything is opened.

#include "exit_codes.hpp"

namespace tenvar::companion {

struct VpnSession::Parts {};

std::optional<VpnRefusal> vpn_mode_refusal() {
  return VpnRefusal{k_exit_vpn_unsupported,
                    "[vpn] mode = vpn needs a TUN driver (Wintun), which this build does not "
                    "have; use [vpn] mode = proxy"};
}

VpnSession::VpnSession() = default;

Result<std::unique_ptr<VpnSession>> VpnSession::start(asio::io_context& /*io*/,
                                                      const ClientConfig& /*config*/,
                                                      const std::vector<TunnelServer>& /*servers*/,
                                                      const std::filesystem::path& /*folder*/) {
  return fail(vpn_mode_refusal()->line);
}

VpnSession::~VpnSession() = default;

const TrafficTotals& VpnSession::totals() const {
  static const TrafficTotals none;
  return none;
}

void VpnSession::stop() { stopped_ = true; }

}  // namespace tenvar::companion
