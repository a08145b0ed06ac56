// The ClientHello server-name reader over any bytes: never reads past the
// input, asks for more only while a record is unfinished, and a found name
// is a plain lower-case host name that occurs in the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tls_client_hello.hpp"

namespace companion = tenvar::companion;
using Status = companion::ClientHelloSni::Status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sni = companion::parse_client_hello_sni(std::span<const std::uint8_t>(data, size));
  if (sni.status == Status::need_more) {
    if (size >= 5 && size >= 5 + ((std::size_t{data[3]} << 8) | data[4])) std::abort();
    return 0;
  }
  if (sni.status != Status::found) return 0;
  if (sni.name.empty() || sni.name.size() > 253) std::abort();
  for (char c : sni.name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
      std::abort();
  // The name is in the input, as sent (letter case aside).
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto hit = std::search(input.begin(), input.end(), sni.name.begin(), sni.name.end(),
                         [&](char a, char b) { return lower(a) == b; });
  if (hit == input.end()) std::abort();
  return 0;
}
