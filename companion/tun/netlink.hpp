#pragma once

// The few rtnetlink requests the tunnel device needs: link state, an address,
// route lookups, and adding, listing and deleting routes.

#include <linux/rtnetlink.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/result.hpp"

namespace tenvar::companion::netlink {

struct Route {
  asio::ip::address dst;  // its family is the route's family
  unsigned dst_len = 0;
  asio::ip::address gateway;  // when has_gateway
  bool has_gateway = false;
  int oif = 0;  // 0: none
  std::uint32_t table = RT_TABLE_MAIN;
  std::uint8_t protocol = RTPROT_BOOT;
  std::uint8_t type = RTN_UNICAST;
  std::optional<std::uint32_t> priority;
};

// A failed request carries the kernel's errno.
struct Error {
  int code = 0;
  std::string text;
};

template <class T>
using NlResult = Result<T, Error>;

[[nodiscard]] NlResult<void> set_link(int ifindex, unsigned mtu, bool up);
[[nodiscard]] NlResult<void> add_address(int ifindex, const asio::ip::address& local,
                                         unsigned prefix);
// The route the kernel would take to `dst` now.
[[nodiscard]] NlResult<Route> lookup_route(const asio::ip::address& dst);
[[nodiscard]] NlResult<std::vector<Route>> dump_routes(int family);
[[nodiscard]] NlResult<void> add_route(const Route& route);
[[nodiscard]] NlResult<void> delete_route(const Route& route);

}  // namespace tenvar::companion::netlink
