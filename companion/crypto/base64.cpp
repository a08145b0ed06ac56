#include "base64.hpp"

#include <algorithm>

#include "base64_library.hpp"

namespace tenvar::companion {
namespace {

bool base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

// The form is checked here, so both libraries see only text they agree on.
std::optional<std::string> decode_base64_block(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  auto body = text.substr(0, text.size() - padding);
  if (!std::all_of(body.begin(), body.end(), base64_symbol)) return std::nullopt;
  if (text.empty()) return std::string();
  auto out = library_decode_base64(text);
  if (!out || out->size() != text.size() / 4 * 3 - padding) return std::nullopt;
  return out;
}

}  // namespace tenvar::companion
