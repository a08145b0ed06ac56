/*
 * Parses and applies the bypass rules. parse reads two JSON string arrays and fails on the first
 * bad entry. Each IP entry becomes a base address and prefix, and each domain entry becomes a
 * lower-case name with no trailing dot. matches sends an IP target, or a name that parses as an
 * IP, to matches_ip. That function folds IPv4-mapped IPv6 addresses to IPv4 and compares prefix
 * bits within one family. Other names go to matches_domain, which accepts the domain itself or any
 * subdomain of it.
 */
#include "bypass_rules.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace tenvar::companion {
namespace {

Result<std::vector<std::string>> string_array(std::string_view text, std::string_view what) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Parsing with exceptions off yields a discarded value for malformed JSON instead of throwing.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array())
    return fail(std::string(what) + " is not a JSON array");
  for (const auto& item : json) {
    if (!item.is_string()) return fail(std::string(what) + " holds a value that is not text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string normal_domain(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower(name);
}

bool valid_domain(std::string_view name) {
  // 253 is the longest DNS name in text form. Characters are limited to letters, digits, hyphen,
  // dot and underscore.
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Compares the first `prefix` bits of two addresses of one family.
template <class Bytes>
bool same_prefix(const Bytes& a, const Bytes& b, unsigned prefix) {
  // The loop compares whole bytes, then a partial one. Prefix 20 checks bytes 0 and 1 fully and
  // byte 2 under mask 0xF0. Prefix 0 checks nothing, so it matches every address of the family.
  for (std::size_t i = 0; prefix > 0; ++i) {
    unsigned bits = std::min(prefix, 8u);
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

}  // namespace

Result<BypassRules> BypassRules::parse(std::string_view ip_json, std::string_view domain_json) {
  auto ips = string_array(ip_json, "bypass");
  if (!ips) return fail(ips.error());
  auto domains = string_array(domain_json, "bypass_domains");
  if (!domains) return fail(domains.error());

  BypassRules rules;
  for (const std::string& entry : *ips) {
    std::string_view text = entry;
    auto slash = text.find('/');
    std::error_code ec;
    auto base = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) return fail("bypass entry \"" + entry + "\" is not an IP address or CIDR range");
    unsigned max_prefix = base.is_v4() ? 32 : 128;
    unsigned prefix = max_prefix;
    if (slash != std::string_view::npos) {
      std::string_view digits = text.substr(slash + 1);
      // Allowing at most three digits keeps stoul from overflowing. The value may not exceed 32
      // for IPv4 or 128 for IPv6.
      if (digits.empty() || digits.size() > 3 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoul(std::string(digits)) > max_prefix)
        return fail("bypass entry \"" + entry + "\" has an invalid prefix length");
      prefix = static_cast<unsigned>(std::stoul(std::string(digits)));
    }
    // Targets are judged in IPv4 form (matches_ip): so is a range of the
    // IPv4-mapped addresses, else it would match nothing.
    if (base.is_v6() && base.to_v6().is_v4_mapped() && prefix >= 96) {
      base = asio::ip::make_address_v4(asio::ip::v4_mapped, base.to_v6());
      prefix -= 96;
    }
    rules.networks_.push_back({base, prefix});
  }
  for (const std::string& entry : *domains) {
    std::string name = normal_domain(entry);
    if (!valid_domain(name)) return fail("bypass_domains entry \"" + entry + "\" is not a domain");
    rules.domains_.push_back(std::move(name));
  }
  return rules;
}

bool BypassRules::matches(const TargetAddress& target) const {
  if (const auto* name = std::get_if<std::string>(&target.host)) {
    // A name that is an IP literal is judged as that IP.
    std::error_code ec;
    auto ip = asio::ip::make_address(*name, ec);
    return ec ? matches_domain(*name) : matches_ip(ip);
  }
  return matches_ip(std::get<asio::ip::address>(target.host));
}

bool BypassRules::matches_ip(const asio::ip::address& raw) const {
  asio::ip::address ip = raw;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  for (const Network& net : networks_) {
    // An IPv4 target never matches an IPv6 range, and an IPv6 target never matches an IPv4 range.
    if (net.base.is_v4() != ip.is_v4()) continue;
    bool hit = ip.is_v4()
                   ? same_prefix(ip.to_v4().to_bytes(), net.base.to_v4().to_bytes(), net.prefix)
                   : same_prefix(ip.to_v6().to_bytes(), net.base.to_v6().to_bytes(), net.prefix);
    if (hit) return true;
  }
  return false;
}

bool BypassRules::matches_domain(std::string_view raw) const {
  std::string name = normal_domain(raw);
  for (const std::string& domain : domains_) {
    if (name == domain) return true;
    if (name.size() > domain.size() && name.ends_with(domain) &&
        name[name.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace tenvar::companion
