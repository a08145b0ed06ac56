/*
 * Validates UTF-8, decodes it lossily and splits it on Unicode whitespace, all on top of scan,
 * which measures one character at a time and flags ill-formed bytes. Each invalid prefix is
 * consumed as one unit, so every loop advances at least one byte. code_point is only applied to
 * sequences that scan found valid.
 */
#include "platform/text.hpp"

#include <cstdint>

namespace tenvar::platform {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

struct Scan {
  std::size_t length;  // bytes examined
  bool valid;          // whether they form one whole character
};

// Reads one character at `i`. An invalid one reports its maximal invalid
// prefix (at least one byte), which becomes one U+FFFD.
Scan scan(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true};
  std::size_t extra = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // Leads 0x80–0xC1 and 0xF5 and above fall to the else branch and are rejected as single bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    // These bounds narrow only the second byte: E0 needs A0 or more and F0 needs 90 or more to
    // reject overlong forms, ED stops at 9F to exclude surrogates, and F4 stops at 8F to keep to
    // U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    // A sequence cut off by the end counts the bytes that exist, so a trailing E2 82 becomes {2,
    // false} and one replacement.
    if (i + k >= text.size()) return {k, false};
    unsigned char b = byte(i + k);
    // The offending byte is left out of the length so it begins the next scan, e.g. E2 41 gives
    // {1, false} and then 'A'.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false};
  }
  return {extra + 1, true};
}

// Decodes the code point of a valid sequence.
std::uint32_t code_point(std::string_view seq) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(seq[k]));
  };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Scan s = scan(text, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Only a guess, since an invalid single byte grows to three replacement bytes.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Scan s = scan(bytes, i);
    if (s.valid)
      out.append(bytes.substr(i, s.length));
    else
      out.append(k_replacement);
    i += s.length;
  }
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    Scan s = scan(line, i);
    std::size_t n = s.length;
    // Invalid sequences never count as space, so they stay inside fields.
    bool space = s.valid && is_unicode_space(code_point(line.substr(i, n)));
    if (space && start != std::string_view::npos) {
      fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // Keeps a final field that no space ends; empty or all-space input yields no fields.
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

}  // namespace tenvar::platform
