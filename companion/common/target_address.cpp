/*
 * Formats a SOCKS5 destination for logs, compares two destinations and writes the wire form. host
 * holds either an IP address or a name. same_as first turns names that parse as IP literals into
 * addresses through as_address, so both spellings compare alike. append_to writes ATYP, then the
 * address, then the port in big-endian order.
 */
#include "target_address.hpp"

namespace tenvar::companion {

std::string TargetAddress::host_text() const {
  if (const auto* name = std::get_if<std::string>(&host)) return *name;
  return std::get<asio::ip::address>(host).to_string();
}

std::string TargetAddress::text() const {
  const auto* ip = std::get_if<asio::ip::address>(&host);
  std::string h = host_text();
  // IPv6 literals are bracketed so the port's colon stays apart: ::1 with port 80 gives [::1]:80.
  if (ip != nullptr && ip->is_v6()) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

namespace {

std::variant<asio::ip::address, std::string> as_address(
    const std::variant<asio::ip::address, std::string>& host) {
  if (const auto* name = std::get_if<std::string>(&host)) {
    std::error_code not_ip;
    auto ip = asio::ip::make_address(*name, not_ip);
    if (!not_ip) return ip;
  }
  return host;
}

bool same_text_without_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool TargetAddress::same_as(const TargetAddress& other) const {
  if (port != other.port) return false;
  auto a = as_address(host);
  auto b = as_address(other.host);
  const auto* name_a = std::get_if<std::string>(&a);
  const auto* name_b = std::get_if<std::string>(&b);
  // A name and an address never match, even if the name would resolve to that address;
  // "Example.com" and "example.com" do match.
  if (name_a != nullptr || name_b != nullptr)
    return name_a != nullptr && name_b != nullptr && same_text_without_case(*name_a, *name_b);
  return std::get<asio::ip::address>(a) == std::get<asio::ip::address>(b);
}

void TargetAddress::append_to(std::vector<std::uint8_t>& out) const {
  if (const auto* name = std::get_if<std::string>(&host)) {
    out.push_back(3);
    // The single length byte limits a name to 255 bytes.
    out.push_back(static_cast<std::uint8_t>(name->size()));
    out.insert(out.end(), name->begin(), name->end());
  } else {
    const auto& ip = std::get<asio::ip::address>(host);
    if (ip.is_v4()) {
      out.push_back(1);
      auto bytes = ip.to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      out.push_back(4);
      auto bytes = ip.to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  // Port 8080 (0x1F90) is written as 0x1F, then 0x90.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

}  // namespace tenvar::companion
