/*
 * Sends rtnetlink requests to the Linux kernel over a new NETLINK_ROUTE socket per call and reads
 * back acknowledgements or route messages. Message builds a request in a byte vector: header, one
 * family struct, then aligned attributes, with length and sequence filled in by finish.
 * Socket::exchange sends it and walks every message of each received datagram, giving those of its
 * own sequence to a callback until NLMSG_DONE or NLMSG_ERROR ends the exchange. parse_route turns
 * RTM_NEWROUTE replies into Route values, and route_message turns a Route into an add or delete
 * request.
 */
#include "netlink.hpp"

#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"

namespace tenvar::companion::netlink {
namespace {

// Each recv takes one datagram into a buffer of this size.
constexpr std::size_t k_reply_size = 64 * 1024;

// The header macros cast in the C way; these are the same walks in C++.
template <class T>
const T* payload_of(const nlmsghdr* h) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
}
const void* attr_data(const rtattr* a) { return reinterpret_cast<const char*>(a) + RTA_LENGTH(0); }
std::size_t attr_payload(const rtattr* a) { return a->rta_len - RTA_LENGTH(0); }
// Checks that enough bytes remain before reading rta_len, then that the length lies between the
// header size and what remains. After the last attribute, the aligned step can drive `left`
// negative, which fails the first test.
bool attr_ok(const rtattr* a, int left) {
  return left >= static_cast<int>(sizeof(rtattr)) && a->rta_len >= sizeof(rtattr) &&
         a->rta_len <= left;
}
const rtattr* attr_next(const rtattr* a, int& left) {
  left -= static_cast<int>(RTA_ALIGN(a->rta_len));
  return reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(a) + RTA_ALIGN(a->rta_len));
}
// Same check for messages: the header must fit before nlmsg_len is trusted, and the message must
// fit in the bytes left.
bool message_ok(const nlmsghdr* h, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}
const nlmsghdr* message_next(const nlmsghdr* h, int& left) {
  left -= static_cast<int>(NLMSG_ALIGN(h->nlmsg_len));
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(h) +
                                           NLMSG_ALIGN(h->nlmsg_len));
}

// Wraps an errno value with its text as a failed result.
Failure<Error> os_failure(int code) { return fail(Error{code, platform::os_error_text(code)}); }

// One request message: header, family struct, attributes.
class Message {
 public:
  // Every request carries NLM_F_REQUEST in addition to the caller's flags.
  Message(std::uint16_t type, std::uint16_t flags) {
    bytes_.resize(NLMSG_HDRLEN);
    header().nlmsg_type = type;
    header().nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
  }
  template <class T>
  T& add_struct() {
    std::size_t at = bytes_.size();
    // resize zero-fills, so struct fields the caller does not set are sent as zero.
    bytes_.resize(at + NLMSG_ALIGN(sizeof(T)));
    // The reference points into bytes_ and is invalidated by the next add, so callers set every
    // field before adding more.
    return *reinterpret_cast<T*>(bytes_.data() + at);
  }
  void add_attr(std::uint16_t type, const void* data, std::size_t size) {
    std::size_t at = bytes_.size();
    // The space includes padding; rta_len excludes it. A 4-byte value gives length 8 and space 8,
    // while 6 bytes give length 10 and space 12.
    bytes_.resize(at + RTA_SPACE(size));
    auto* attr = reinterpret_cast<rtattr*>(bytes_.data() + at);
    attr->rta_type = type;
    attr->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(reinterpret_cast<char*>(attr) + RTA_LENGTH(0), data, size);
  }
  void add_u32(std::uint16_t type, std::uint32_t value) { add_attr(type, &value, sizeof value); }
  void add_address(std::uint16_t type, const asio::ip::address& ip) {
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      add_attr(type, b.data(), b.size());
    } else {
      auto b = ip.to_v6().to_bytes();
      add_attr(type, b.data(), b.size());
    }
  }
  // Re-derived on each call because bytes_ may have moved when it grew.
  nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  // Must come last, after every add, so nlmsg_len covers all attributes.
  std::vector<std::uint8_t>& finish(std::uint32_t seq) {
    header().nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    header().nlmsg_seq = seq;
    return bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Socket {
 public:
  // A failed socket leaves fd_ negative; exchange then reports errno.
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends `message` and hands each reply message to `on_reply` until the
  // acknowledgement (or the end of a dump).
  template <class OnReply>
  NlResult<void> exchange(Message& message, OnReply on_reply) {
    if (fd_ < 0) return os_failure(errno);
    // Each exchange uses a new sequence number. Replies carrying any other number are skipped
    // below.
    auto& bytes = message.finish(++seq_);
    // A zero nl_pid addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
      return os_failure(errno);
    std::vector<std::uint8_t> reply(k_reply_size);
    for (;;) {
      ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      auto left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(reply.data()); message_ok(h, left);
           h = message_next(h, left)) {
        // Messages from other exchanges on this socket are ignored.
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return Ok{};
        if (h->nlmsg_type == NLMSG_ERROR) {
          // NLMSG_ERROR with error 0 is the acknowledgement; any other value is a negated errno.
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return os_failure(EPROTO);
          int code = -payload_of<nlmsgerr>(h)->error;
          if (code == 0) return Ok{};
          return os_failure(code);
        }
        // Any other message goes to the callback. If the datagram ends without a terminator, the
        // outer loop receives the next one.
        on_reply(*h);
      }
    }
  }
  NlResult<void> exchange(Message& message) {
    return exchange(message, [](const nlmsghdr&) {});
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

// Gives a default-constructed address when the family and payload size do not match, for example a
// 4-byte payload under AF_INET6.
asio::ip::address address_from(int family, const rtattr* attr) {
  std::size_t size = attr_payload(attr);
  if (family == AF_INET && size == 4) {
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), attr_data(attr), 4);
    return asio::ip::address_v4(b);
  }
  if (family == AF_INET6 && size == 16) {
    asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), attr_data(attr), 16);
    return asio::ip::address_v6(b);
  }
  return {};
}

std::optional<Route> parse_route(const nlmsghdr& h) {
  if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
    return std::nullopt;
  const auto* rt = payload_of<rtmsg>(&h);
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return std::nullopt;
  Route route;
  // A route without RTA_DST, such as a default route, keeps its family's zero address with dst_len
  // 0.
  route.dst = rt->rtm_family == AF_INET ? asio::ip::address(asio::ip::address_v4())
                                        : asio::ip::address(asio::ip::address_v6());
  route.dst_len = rt->rtm_dst_len;
  // rtm_table holds only 8 bits; RTA_TABLE below overrides it with the full number.
  route.table = rt->rtm_table;
  route.protocol = rt->rtm_protocol;
  route.type = rt->rtm_type;
  // Bytes after the header and rtmsg; the first attribute starts at the aligned end of rtmsg.
  int left = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
  const auto* first = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(rt) +
                                                      NLMSG_ALIGN(sizeof(rtmsg)));
  for (const auto* a = first; attr_ok(a, left); a = attr_next(a, left)) {
    switch (a->rta_type) {
      case RTA_DST:
        route.dst = address_from(rt->rtm_family, a);
        break;
      case RTA_GATEWAY:
        route.gateway = address_from(rt->rtm_family, a);
        route.has_gateway = true;
        break;
      case RTA_OIF:
        // Attributes of an unexpected size are ignored, leaving the defaults.
        if (attr_payload(a) == 4) std::memcpy(&route.oif, attr_data(a), 4);
        break;
      case RTA_TABLE:
        if (attr_payload(a) == 4) std::memcpy(&route.table, attr_data(a), 4);
        break;
      case RTA_PRIORITY:
        if (attr_payload(a) == 4) {
          std::uint32_t p = 0;
          std::memcpy(&p, attr_data(a), 4);
          route.priority = p;
        }
        break;
      default:
        break;
    }
  }
  return route;
}

unsigned char family_of(const asio::ip::address& ip) { return ip.is_v4() ? AF_INET : AF_INET6; }

Message route_message(std::uint16_t type, std::uint16_t flags, const Route& route) {
  Message m(type, flags);
  auto& rt = m.add_struct<rtmsg>();
  rt.rtm_family = family_of(route.dst);
  rt.rtm_dst_len = static_cast<unsigned char>(route.dst_len);
  // Tables of 256 or more do not fit the byte field, so it gets RT_TABLE_UNSPEC and RTA_TABLE
  // carries the number. For example, table 1000 gives rtm_table 0 and RTA_TABLE 1000.
  rt.rtm_table = static_cast<unsigned char>(route.table < 256 ? route.table : RT_TABLE_UNSPEC);
  rt.rtm_protocol = route.protocol;
  rt.rtm_type = route.type;
  // Deletion sends RT_SCOPE_NOWHERE; a unicast route with no gateway is link scope, and every
  // other route is universe scope.
  if (type == RTM_DELROUTE)
    rt.rtm_scope = RT_SCOPE_NOWHERE;
  else if (route.type == RTN_UNICAST && !route.has_gateway)
    rt.rtm_scope = RT_SCOPE_LINK;
  else
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
  // RTA_DST is always sent, including the zero address for dst_len 0.
  m.add_address(RTA_DST, route.dst);
  m.add_u32(RTA_TABLE, route.table);
  if (route.has_gateway) m.add_address(RTA_GATEWAY, route.gateway);
  // An oif of 0 means none and is left out.
  if (route.oif != 0) m.add_u32(RTA_OIF, static_cast<std::uint32_t>(route.oif));
  if (route.priority) m.add_u32(RTA_PRIORITY, *route.priority);
  return m;
}

}  // namespace

// ifi_change limits the flag update to IFF_UP; the MTU is set in the same request.
NlResult<void> set_link(int ifindex, unsigned mtu, bool up) {
  Socket socket;
  Message m(RTM_NEWLINK, NLM_F_ACK);
  auto& info = m.add_struct<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = ifindex;
  info.ifi_flags = up ? IFF_UP : 0;
  info.ifi_change = IFF_UP;
  m.add_u32(IFLA_MTU, mtu);
  return socket.exchange(m);
}

NlResult<void> add_address(int ifindex, const asio::ip::address& local, unsigned prefix) {
  Socket socket;
  // NLM_F_EXCL makes an address that is already present fail with EEXIST.
  Message m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  auto& ifa = m.add_struct<ifaddrmsg>();
  ifa.ifa_family = family_of(local);
  ifa.ifa_prefixlen = static_cast<unsigned char>(prefix);
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = static_cast<unsigned>(ifindex);
  m.add_address(IFA_LOCAL, local);
  // Local and peer address are the same value.
  m.add_address(IFA_ADDRESS, local);
  return socket.exchange(m);
}

// Keeps the first reply that parses as a route, and gives ENOENT when the exchange ends with none.
NlResult<Route> lookup_route(const asio::ip::address& dst) {
  Socket socket;
  Message m(RTM_GETROUTE, NLM_F_ACK);
  auto& rt = m.add_struct<rtmsg>();
  rt.rtm_family = family_of(dst);
  // A full-length prefix asks for the route to this one host.
  rt.rtm_dst_len = dst.is_v4() ? 32 : 128;
  m.add_address(RTA_DST, dst);
  std::optional<Route> found;
  auto done = socket.exchange(m, [&](const nlmsghdr& h) {
    if (!found) found = parse_route(h);
  });
  if (!done) return fail(done.error());
  if (!found) return os_failure(ENOENT);
  return *found;
}

NlResult<std::vector<Route>> dump_routes(int family) {
  Socket socket;
  // A dump ends with NLMSG_DONE. Replies that are not IPv4 or IPv6 routes are dropped by
  // parse_route.
  Message m(RTM_GETROUTE, NLM_F_DUMP);
  auto& rt = m.add_struct<rtmsg>();
  rt.rtm_family = static_cast<unsigned char>(family);
  std::vector<Route> routes;
  auto done = socket.exchange(m, [&](const nlmsghdr& h) {
    if (auto route = parse_route(h)) routes.push_back(std::move(*route));
  });
  if (!done) return fail(done.error());
  return routes;
}

NlResult<void> add_route(const Route& route) {
  Socket socket;
  // NLM_F_EXCL: adding a route that already exists fails.
  auto m = route_message(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, route);
  return socket.exchange(m);
}

NlResult<void> delete_route(const Route& route) {
  Socket socket;
  auto m = route_message(RTM_DELROUTE, NLM_F_ACK, route);
  return socket.exchange(m);
}

}  // namespace tenvar::companion::netlink
