// Greeting and CONNECT request parsers over any bytes: never read past the
// input, never claim more than was given, refusals always say why.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "socks5.hpp"

namespace socks5 = tenvar::companion::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto greeting = socks5::parse_greeting(in);
  if (auto* g = std::get_if<socks5::Greeting>(&greeting);
      g && (g->consumed == 0 || g->consumed > size))
    std::abort();
  auto request = socks5::parse_request(in);
  if (auto* r = std::get_if<socks5::Request>(&request);
      r && (r->consumed == 0 || r->consumed > size))
    std::abort();
  for (const auto& parsed :
       {std::get_if<socks5::Refusal>(&greeting), std::get_if<socks5::Refusal>(&request)})
    if (parsed && parsed->reason.empty()) std::abort();
  return 0;
}
