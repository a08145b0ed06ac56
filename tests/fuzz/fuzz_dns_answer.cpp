// The DNS response reader over any bytes: never reads past the input, every
// name it answers is lower case within the length limit, and never more
// records than the message could hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns_answer.hpp"

namespace companion = tenvar::companion;

namespace {

void check_name(const std::string& name) {
  if (name.size() > 253) std::abort();
  for (char c : name)
    if (c >= 'A' && c <= 'Z') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = companion::parse_dns_response(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  check_name(parsed->question);
  if (parsed->addresses.size() + parsed->aliases.size() > companion::k_max_dns_answers)
    std::abort();
  // Each address record takes at least 2 (pointer) + 10 + 4 bytes.
  if (parsed->addresses.size() * 16 > size) std::abort();
  for (const auto& record : parsed->addresses) check_name(record.name);
  for (const auto& alias : parsed->aliases) check_name(alias);
  return 0;
}
