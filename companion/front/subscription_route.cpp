/*
 * Turns the parsed subscription into tunnel servers in order, warning once per refused line and
 * deriving each server's key from its password.
 */
#include "subscription_route.hpp"

#include "diag.hpp"
#include "subscription.hpp"

namespace tenvar::companion {

Result<std::vector<TunnelServer>> subscription_servers(std::string_view text) {
  auto subscription = parse_subscription(text);
  // No usable server: fail with the parser's reasons.
  if (!subscription) return fail(subscription.error());
  for (const auto& reason : subscription->refused) diag().warn("subscription {}", reason);
  std::vector<TunnelServer> servers;
  for (const auto& server : subscription->servers)
    servers.push_back({server.host, server.port, derive_master_key(server.password)});
  return servers;
}

}  // namespace tenvar::companion
