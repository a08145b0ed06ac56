#pragma once

// The routes of the tunnel device. Every route this program adds carries its
// own protocol mark, so that routes left by a killed run can be found and
// removed: by the keeper process when the client dies, or at the next start.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "bypass_rules.hpp"
#include "netlink.hpp"
#include "platform/result.hpp"

namespace tenvar::companion {

inline constexpr std::uint8_t k_route_protocol = 176;

// Deletes every marked route of both families in every table; answers how many.
int sweep_marked_routes();

// The interface of the default route (0 when there is none), looked up before
// the capture routes exist; direct connections to addresses that the capture
// routes would send into the device are bound to it.
[[nodiscard]] int default_egress_index();

class TunRoutes {
 public:
  // Routes `servers` (the tunnel servers, never through the device) and the
  // bypass ranges via the routes they have now, then everything else of IPv4
  // into `tun_index`; IPv6 outside those gets unreachable routes, so it cannot
  // leave beside the tunnel.
  [[nodiscard]] static Result<TunRoutes> install(int tun_index,
                                                 const std::vector<asio::ip::address>& servers,
                                                 const std::vector<BypassRules::Network>& bypass);
  // Deletes what install added.
  void remove();
  [[nodiscard]] const std::vector<netlink::Route>& added() const { return added_; }

 private:
  std::vector<netlink::Route> added_;
};

// Waits (a few seconds at most) for the keeper of an earlier run to finish,
// then forks a keeper that sweeps the marked routes once this process has
// ended, however it ends. Call before any thread starts and before the device
// is opened.
[[nodiscard]] Result<void> start_route_keeper(const std::filesystem::path& lock_path);

}  // namespace tenvar::companion
