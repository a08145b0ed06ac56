/*
 * Parses semantic version text into a SemVer. The build part after the first '+' is split off and
 * checked first, then the pre-release part after the first '-' in what remains. Exactly three
 * numeric core fields must then be left. Any broken rule gives std::nullopt rather than a partial
 * result.
 */
#include "shell/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace tenvar::shell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_numeric(std::string_view part) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit)) return std::nullopt;
  // "0" is accepted, but "01" is not.
  if (part.size() > 1 && part.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A value beyond std::uint64_t makes from_chars report out of range, which rejects the version.
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    // With npos, pos - start wraps to a huge count that substr clamps to the rest of the text.
    // "1..2" yields "1", "" and "2", and an empty text yields one empty part.
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Dot-separated identifiers; numeric ones in a pre-release carry no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
  for (std::string_view id : split(text, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    bool numeric = std::all_of(id.begin(), id.end(), is_digit);
    if (numeric_no_leading_zero && numeric && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    // Build identifiers may keep leading zeros: "1.0.0+01" is valid, while "1.0.0-01" is not.
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first dash splits, so "1.0.0-rc-1" keeps "rc-1" as its pre-release, and "1.0.0-"
  // fails on its one empty identifier.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_numeric(core[0]);
  auto minor = parse_numeric(core[1]);
  auto patch = parse_numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace tenvar::shell
