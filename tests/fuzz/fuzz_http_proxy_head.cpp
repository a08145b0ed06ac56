// The loopback bridge's request head over any bytes, as any local process
// can send it. A request read consumed a whole head within the limit and
// names a host and a port; the head sent on for plain http is one clean
// head, ending at its one blank line, with a single Host and only our own
// Connection header; a request is always for its own target; more is
// asked for only while no head has ended and the limit is not reached.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "http_proxy_bridge.hpp"
#include "target_address.hpp"

namespace http_proxy = tenvar::companion::http_proxy;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void check_origin_head(const http_proxy::ProxyRequest& request) {
  std::string_view head = request.origin_head;
  auto end = head.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 != head.size()) std::abort();
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\0' || (c == '\n' && (i == 0 || head[i - 1] != '\r')) ||
        (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')))
      std::abort();
  }
  std::size_t hosts = 0, connections = 0;
  bool first = true;
  for (std::string_view rest = head.substr(0, end + 2); !rest.empty();) {
    auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    if (first) {
      // Origin form: method, a path from "/", the version.
      auto space = line.find(' ');
      if (space == std::string_view::npos || line.substr(space + 1, 1) != "/") std::abort();
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' ||
        line.front() == '\t')
      std::abort();
    std::string name = lower(line.substr(0, colon));
    hosts += name == "host";
    if (name == "connection") {
      ++connections;
      if (line != "Connection: close") std::abort();
    }
    if (name == "proxy-connection" || name == "keep-alive") std::abort();
  }
  if (hosts != 1 || connections != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view received(reinterpret_cast<const char*>(data), size);
  auto parsed = http_proxy::parse_head(received);
  auto end = received.find("\r\n\r\n");
  if (std::holds_alternative<http_proxy::NeedMore>(parsed)) {
    if (end != std::string_view::npos || size >= http_proxy::k_max_head) std::abort();
  } else if (const auto* bad = std::get_if<http_proxy::Malformed>(&parsed)) {
    if (bad->reason.empty()) std::abort();
  } else {
    const auto& request = std::get<http_proxy::ProxyRequest>(parsed);
    if (request.consumed != end + 4 || request.consumed > http_proxy::k_max_head ||
        request.host.empty() || request.port == 0 ||
        request.tunnel != received.starts_with("CONNECT ") ||
        request.tunnel != request.origin_head.empty())
      std::abort();
    if (!request.tunnel) check_origin_head(request);
    const tenvar::companion::TargetAddress target{request.host, request.port};
    if (!target.same_as(target)) std::abort();
  }

  // The bridge's own target comes from a URL in the same way.
  if (auto target = http_proxy::url_target(received)) {
    if (target->host.empty() || target->port == 0) std::abort();
    const tenvar::companion::TargetAddress address{target->host, target->port};
    if (!address.same_as(address)) std::abort();
  }
  return 0;
}
