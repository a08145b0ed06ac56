/*
 * Decodes standard base64 (A–Z, a–z, 0–9, '+', '/', at most two trailing '=') into raw bytes. It
 * returns nothing for a length that is not a multiple of four or for any other character.
 */
#include "base64.hpp"

#include <cstdint>

namespace tenvar::companion {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64_block(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  // Each symbol adds six bits. After every fourth symbol the 24 collected bits become three bytes,
  // so "TWFu" gives 0x4D 0x61 0x6E.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int value = sextet(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
    }
  }
  // A last group of three or two symbols carries two or one bytes.
  if (padding == 1) {
    // With one '=', the last three symbols left 18 bits. Shifting by 10 and by 2 takes the top two
    // bytes and drops the two spare bits.
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  } else if (padding == 2) {
    // With two '=', the last two symbols left 12 bits, and shifting by 4 yields the single byte.
    out.push_back(static_cast<char>(bits >> 4));
  }
  return out;
}

}  // namespace tenvar::companion
