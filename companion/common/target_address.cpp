#include "target_address.hpp"

namespace tenvar::companion {

std::string TargetAddress::host_text() const {
  if (const auto* name = std::get_if<std::string>(&host)) return *name;
  return std::get<asio::ip::address>(host).to_string();
}

std::string TargetAddress::text() const {
  const auto* ip = std::get_if<asio::ip::address>(&host);
  std::string h = host_text();
  if (ip != nullptr && ip->is_v6()) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

void TargetAddress::append_to(std::vector<std::uint8_t>& out) const {
  if (const auto* name = std::get_if<std::string>(&host)) {
    out.push_back(3);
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
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

}  // namespace tenvar::companion
