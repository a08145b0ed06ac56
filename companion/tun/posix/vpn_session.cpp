/*
 * Brings up VPN mode: takes a route lock, sweeps routes marked by an earlier run, resolves the
 * tunnel servers, opens or adopts the TUN device, gives it an address and MTU, installs routes and
 * starts the packet stack. Parts holds the routes and the stack for the session's lifetime. stop
 * undoes this once: it removes the routes, stops the stack, then sweeps again.
 */
#include "vpn_session.hpp"

#include <net/if.h>

#include <asio/ip/tcp.hpp>

#include "diag.hpp"
#include "exit_codes.hpp"
#include "tun_device.hpp"
#include "tun_routes.hpp"
#include "tun_stack.hpp"

namespace tenvar::companion {

struct VpnSession::Parts {
  TunRoutes routes;
  std::unique_ptr<TunStack> stack;
};

namespace {

// The servers' addresses, resolved while the routes are still the machine's own.
std::vector<asio::ip::address> server_addresses(asio::io_context& io,
                                                const std::vector<TunnelServer>& servers) {
  // Resolution failures are skipped with a warning; each address appears once even when several
  // servers share it.
  std::vector<asio::ip::address> out;
  asio::ip::tcp::resolver resolver(io);
  for (const TunnelServer& server : servers) {
    std::error_code ec;
    auto found = resolver.resolve(server.host, std::to_string(server.port), ec);
    if (ec) {
      diag().warn("tunnel server {} not resolved: {}", server.host, ec.message());
      continue;
    }
    for (const auto& entry : found) {
      auto ip = entry.endpoint().address();
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  }
  return out;
}

}  // namespace

// Refuses VPN mode, with its own exit code, when the process lacks CAP_NET_ADMIN.
std::optional<VpnRefusal> vpn_mode_refusal() {
  if (has_net_admin()) return std::nullopt;
  return VpnRefusal{k_exit_no_net_admin,
                    "CAP_NET_ADMIN is required for [vpn] mode = vpn (setcap cap_net_admin+ep "
                    "proxy-client.exe)"};
}

VpnSession::VpnSession() : parts_(std::make_unique<Parts>()) {}

// Dereferences the stack, which start always sets before it returns a session.
const TrafficTotals& VpnSession::totals() const { return parts_->stack->totals(); }

Result<std::unique_ptr<VpnSession>> VpnSession::start(asio::io_context& io,
                                                      const ClientConfig& config,
                                                      const std::vector<TunnelServer>& servers,
                                                      const std::filesystem::path& folder) {
  auto keeper = start_route_keeper(folder / "tun_routes.lock");
  if (!keeper) return fail(keeper.error());
  if (int stale = sweep_marked_routes(); stale > 0)
    diag().info("removed {} route(s) left by an earlier run", stale);

  auto addresses = server_addresses(io, servers);
  // Without one server address there is nothing to route around the tunnel, so start fails.
  if (addresses.empty()) return fail("no tunnel server address could be resolved");
  TunStackOptions options;
  options.servers = servers;
  options.bypass = config.bypass;
  options.dns_snoop = config.tun.dns_snoop;
  options.sni_bypass = config.tun.sni_bypass;
  options.mtu = config.tun.mtu;
  options.connect_timeout = config.connect_timeout;
  options.read_timeout = config.read_timeout;
  options.retry_interval = config.retry_interval;
  // An index of 0 means no default egress; the device name is then left unset.
  if (int egress = default_egress_index(); egress != 0) {
    char name[IF_NAMESIZE]{};
    if (::if_indextoname(static_cast<unsigned>(egress), name) != nullptr)
      options.egress_device = name;
  }

  // A descriptor of -1 means open a device by name; anything else is adopted as an already-open
  // device.
  auto device =
      config.tun.fd == -1 ? TunDevice::open(config.tun.name) : TunDevice::adopt(config.tun.fd);
  if (!device) return fail(device.error());
  std::string where = "TUN device " + device->name();
  auto address = netlink::add_address(device->index(), config.tun.address, config.tun.prefix);
  // EEXIST is tolerated: the device already has the address.
  if (!address && address.error().code != EEXIST)
    return fail("cannot give " + where + " the address " + config.tun.address.to_string() + ": " +
                address.error().text);
  auto link = netlink::set_link(device->index(), config.tun.mtu, true);
  if (!link) return fail("cannot bring " + where + " up: " + link.error().text);

  // Built before the routes so there is a Parts to hold them.
  std::unique_ptr<VpnSession> session(new VpnSession);
  auto routes = TunRoutes::install(device->index(), addresses, config.bypass.networks());
  if (!routes) return fail(routes.error());
  session->parts_->routes = std::move(*routes);
  auto stack = TunStack::start(io, device->fd(), std::move(options));
  // When the stack cannot start, the routes just installed are taken out again before failing.
  if (!stack) {
    session->parts_->routes.remove();
    return fail(stack.error());
  }
  (void)device->release();  // the stack owns the descriptor now
  session->parts_->stack = std::move(*stack);
  diag().info("{} up with {}/{}, MTU {}, {} route(s)", where, config.tun.address.to_string(),
              config.tun.prefix, config.tun.mtu, session->parts_->routes.added().size());
  return session;
}

VpnSession::~VpnSession() { stop(); }

// stopped_ makes a second call, such as the destructor after an explicit stop, do nothing.
void VpnSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  parts_->routes.remove();
  if (parts_->stack) parts_->stack->stop();
  // Catches marked routes that remove() left behind.
  sweep_marked_routes();
}

}  // namespace tenvar::companion
