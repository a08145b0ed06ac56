/*
 * All these helpers are constexpr and ignore the locale. Bytes outside ASCII are never letters,
 * digits or spaces, and fold to themselves.
 */
#pragma once

// The few ASCII text tests the bundler's scanners share. HTML and CSS keywords
// are ASCII and case-insensitive; the locale must not change how they match.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tenvar::config::tools::ascii {

[[nodiscard]] constexpr char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[nodiscard]] constexpr bool is_alnum(char c) noexcept {
  return is_alpha(c) || (c >= '0' && c <= '9');
}

// These are the five CSS white-space characters; vertical tab is not among them.
[[nodiscard]] constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

[[nodiscard]] constexpr bool equals_ci(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

[[nodiscard]] constexpr bool starts_with_ci(std::string_view text, std::size_t at,
                                            std::string_view prefix) noexcept {
  // The at check keeps substr from throwing. A prefix longer than the rest of the text is clipped
  // by substr and then fails the size test in equals_ci.
  return at <= text.size() && equals_ci(text.substr(at, prefix.size()), prefix);
}

[[nodiscard]] constexpr std::size_t find_ci(std::string_view text, std::string_view needle,
                                            std::size_t from) noexcept {
  // The loop stops once the needle no longer fits. An empty needle matches at from itself when
  // from is within the text.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
    if (starts_with_ci(text, i, needle)) return i;
  return std::string_view::npos;
}

}  // namespace tenvar::config::tools::ascii
