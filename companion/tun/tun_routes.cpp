/*
 * Installs and removes the tunnel's routes through netlink, and clears up after a run that ended
 * without removing them. Each route added here carries the k_route_protocol mark, so a sweep can
 * find it again in every table. install looks up every kept route first, then adds the capture
 * routes, and records in added_ only what it really added; remove undoes those in reverse. A
 * forked keeper blocks on a pipe until the client has ended, then sweeps the marked routes.
 */
#include "tun_routes.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "diag.hpp"
#include "platform/os_error.hpp"

namespace tenvar::companion {
namespace {

using netlink::Route;

asio::ip::address network_base(const asio::ip::address& ip, unsigned prefix) {
  auto clear = [prefix](auto bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      unsigned bit = static_cast<unsigned>(i) * 8;
      if (bit >= prefix)
        bytes[i] = 0;
      else if (prefix - bit < 8)
        bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - bit)));
    }
    return bytes;
  };
  if (ip.is_v4()) return asio::ip::address_v4(clear(ip.to_v4().to_bytes()));
  return asio::ip::address_v6(clear(ip.to_v6().to_bytes()));
}

std::string route_text(const Route& r) {
  std::string text = r.dst.to_string() + "/" + std::to_string(r.dst_len);
  if (r.type == RTN_UNREACHABLE) return "unreachable " + text;
  if (r.has_gateway) text += " via " + r.gateway.to_string();
  if (r.oif != 0) text += " dev #" + std::to_string(r.oif);
  return text;
}

// A marked copy of the route `probe` takes now, for `dst`/`prefix`.
std::optional<Route> route_as_now(const asio::ip::address& probe, const asio::ip::address& dst,
                                  unsigned prefix) {
  auto now = netlink::lookup_route(probe);
  if (!now) {
    diag().warn("no route to {} ({}): left as it is", probe.to_string(), now.error().text);
    return std::nullopt;
  }
  // Only a unicast route out of a real interface is copied. The copy keeps its gateway and
  // interface but takes the new destination and the mark.
  if (now->type != RTN_UNICAST || now->oif == 0) {
    diag().debug("{} is not routed out of an interface: left as it is", probe.to_string());
    return std::nullopt;
  }
  Route route;
  route.dst = dst;
  route.dst_len = prefix;
  route.gateway = now->gateway;
  route.has_gateway = now->has_gateway;
  route.oif = now->oif;
  route.protocol = k_route_protocol;
  return route;
}

}  // namespace

int sweep_marked_routes() {
  int removed = 0;
  // A family whose dump fails is skipped, and only deletes that succeed are counted.
  for (int family : {AF_INET, AF_INET6}) {
    auto routes = netlink::dump_routes(family);
    if (!routes) continue;
    for (const Route& route : *routes) {
      if (route.protocol != k_route_protocol) continue;
      if (netlink::delete_route(route)) ++removed;
    }
  }
  return removed;
}

int default_egress_index() {
  auto routes = netlink::dump_routes(AF_INET);
  if (!routes) return 0;
  int best = 0;
  // The lowest metric wins, a route without one counts as 0, and a tie keeps the first route. With
  // default routes of metric 100 and 600, the metric 100 route's interface is returned.
  std::uint32_t best_priority = UINT32_MAX;
  for (const Route& r : *routes) {
    if (r.dst_len != 0 || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST || r.oif == 0) continue;
    std::uint32_t priority = r.priority.value_or(0);
    if (best == 0 || priority < best_priority) {
      best = r.oif;
      best_priority = priority;
    }
  }
  return best;
}

Result<TunRoutes> TunRoutes::install(int tun_index, const std::vector<asio::ip::address>& servers,
                                     const std::vector<BypassRules::Network>& bypass) {
  // Look every kept route up before the capture routes change the answers.
  std::vector<Route> planned;
  // Each server gets a host route (/32 or /128) through its present path, so its traffic never
  // enters the device.
  for (const auto& server : servers)
    if (auto r = route_as_now(server, server, server.is_v4() ? 32 : 128)) planned.push_back(*r);
  for (const auto& net : bypass)
    if (auto r = route_as_now(net.base, network_base(net.base, net.prefix), net.prefix))
      planned.push_back(*r);
  // The two /1 halves cover all of IPv4 and beat any /0 default by prefix length, without deleting
  // it.
  for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
    Route r;
    r.dst = asio::ip::make_address(half);
    r.dst_len = 1;
    r.oif = tun_index;
    r.protocol = k_route_protocol;
    planned.push_back(r);
  }

  TunRoutes routes;
  for (const Route& r : planned) {
    auto added = netlink::add_route(r);
    if (added) {
      routes.added_.push_back(r);
      diag().debug("route {}", route_text(r));
    } else if (added.error().code == EEXIST) {
      diag().debug("route {} exists already", route_text(r));
    } else {
      std::string why = "cannot add route " + route_text(r) + ": " + added.error().text;
      // Routes already added are taken out before the failure is returned.
      routes.remove();
      return fail(why);
    }
  }
  for (const char* half : {"::", "8000::"}) {
    Route r;
    r.dst = asio::ip::make_address(half);
    r.dst_len = 1;
    r.type = RTN_UNREACHABLE;
    r.protocol = k_route_protocol;
    auto added = netlink::add_route(r);
    // An IPv6 block that fails only warns; IPv4 capture still stands.
    if (added)
      routes.added_.push_back(r);
    else if (added.error().code != EEXIST)
      diag().warn("cannot block IPv6 {}/1: {}", half, added.error().text);
  }
  return routes;
}

void TunRoutes::remove() {
  // Reverse order removes the capture routes before the kept routes they relied on.
  for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
    auto removed = netlink::delete_route(*it);
    // Routes through the device may already have gone with it.
    if (!removed && removed.error().code != ESRCH && removed.error().code != ENODEV)
      diag().warn("cannot remove route {}: {}", route_text(*it), removed.error().text);
  }
  added_.clear();
}

Result<void> start_route_keeper(const std::filesystem::path& lock_path) {
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0)
    return fail("cannot open " + lock_path.string() + ": " + platform::last_os_error_text());
  // An earlier run's keeper holds the lock until its sweep is done.
  bool locked = false;
  // Up to 100 tries 50 ms apart, about 5 seconds in all.
  for (int i = 0; i < 100 && !locked; ++i) {
    locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!locked) diag().warn("an earlier run still holds {}; going on", lock_path.string());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe: " + platform::last_os_error_text());
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork: " + platform::last_os_error_text());
  if (pid == 0) {
    // The keeper: holds only the lock, the pipe's read end and the standard
    // streams, so the device closes with the client.
    int keep = std::max(lock, pipe_fds[0]);
    for (int fd = 3; fd < keep; ++fd)
      if (fd != lock && fd != pipe_fds[0]) ::close(fd);
    ::syscall(SYS_close_range, keep + 1, ~0U, 0);
    // A terminal signal to the whole process group must not end the keeper before it sweeps.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    char byte;
    // Retried on EINTR. It returns on EOF or a byte, either of which means the client is done.
    while (::read(pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    sweep_marked_routes();
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  // The write end and the lock stay open until this process ends.
  return Ok{};
}

}  // namespace tenvar::companion
