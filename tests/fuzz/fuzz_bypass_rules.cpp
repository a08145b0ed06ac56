// The bypass rules over any text: the IP list before the first NUL byte, the
// domain list after it. Parsed rules read back the same from their ranges
// written out; every range covers its own base (also as an IPv4-mapped IPv6
// address, and as a name); a name that matches matches in upper case, with a
// trailing dot and under a further label too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bypass_rules.hpp"

namespace companion = tenvar::companion;

namespace {

bool matches_name(const companion::BypassRules& rules, std::string name) {
  return rules.matches(companion::TargetAddress{std::move(name), 443});
}

void check_name(const companion::BypassRules& rules, std::string_view name) {
  // IP literals are judged as addresses, not as names.
  std::error_code not_ip;
  (void)asio::ip::make_address(std::string(name), not_ip);
  if (!not_ip || name.empty() || name.ends_with('.') || name.find('\0') != std::string::npos)
    return;
  if (!matches_name(rules, std::string(name))) return;
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!matches_name(rules, upper) || !matches_name(rules, std::string(name) + ".") ||
      !matches_name(rules, "x." + std::string(name)))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nul = text.find('\0');
  std::string_view ips = text.substr(0, nul);
  std::string_view domains = nul == std::string_view::npos ? "" : text.substr(nul + 1);
  auto rules = companion::BypassRules::parse(ips, domains);
  if (!rules) {
    if (rules.error().empty()) std::abort();
    return 0;
  }

  nlohmann::json written = nlohmann::json::array();
  for (const auto& net : rules->networks()) {
    if (net.prefix > (net.base.is_v4() ? 32u : 128u)) std::abort();
    // A wider IPv6 range around the IPv4-mapped ones is judged as IPv6 only,
    // while targets in the mapped form are judged as IPv4.
    bool wide_mapped = net.base.is_v6() && net.base.to_v6().is_v4_mapped() && net.prefix < 96;
    if (!wide_mapped) {
      if (!rules->matches(companion::TargetAddress{net.base, 80})) std::abort();
      if (net.base.is_v4() &&
          !rules->matches(companion::TargetAddress{
              asio::ip::make_address_v6(asio::ip::v4_mapped, net.base.to_v4()), 80}))
        std::abort();
      // As a name too: a literal is judged as the address it is.
      if (!matches_name(*rules, net.base.to_string())) std::abort();
    }
    written.push_back(net.base.to_string() + "/" + std::to_string(net.prefix));
  }
  auto again = companion::BypassRules::parse(written.dump(), domains);
  if (!again || again->networks().size() != rules->networks().size()) std::abort();
  for (std::size_t i = 0; i < rules->networks().size(); ++i)
    if (again->networks()[i].base != rules->networks()[i].base ||
        again->networks()[i].prefix != rules->networks()[i].prefix)
      std::abort();

  // Names taken from the input itself, so that some of them match.
  for (std::string_view part : {domains, ips, text}) {
    for (std::size_t start = 0; start < part.size();) {
      auto end = part.find_first_of("\",[] ", start);
      if (end == std::string_view::npos) end = part.size();
      if (end > start) check_name(*rules, part.substr(start, end - start));
      start = end + 1;
    }
  }
  return 0;
}
