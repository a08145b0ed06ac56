#pragma once

// Destinations reached directly instead of through the tunnel: IP addresses
// and CIDR ranges (matched against IP targets), and domains (matched against
// name targets, the domain itself and every subdomain).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/result.hpp"
#include "target_address.hpp"

namespace tenvar::companion {

class BypassRules {
 public:
  // Each text is a JSON array of strings, or empty for no rules.
  [[nodiscard]] static Result<BypassRules> parse(std::string_view ip_json,
                                                 std::string_view domain_json);

  struct Network {
    asio::ip::address base;
    unsigned prefix = 0;
  };

  [[nodiscard]] bool matches(const TargetAddress& target) const;
  [[nodiscard]] bool empty() const { return networks_.empty() && domains_.empty(); }
  [[nodiscard]] bool has_domains() const { return !domains_.empty(); }
  // The IP ranges, for the tunnel device's routes.
  [[nodiscard]] const std::vector<Network>& networks() const { return networks_; }

 private:
  [[nodiscard]] bool matches_ip(const asio::ip::address& ip) const;
  [[nodiscard]] bool matches_domain(std::string_view name) const;
  std::vector<Network> networks_;
  std::vector<std::string> domains_;  // lower case, no trailing dot
};

}  // namespace tenvar::companion
