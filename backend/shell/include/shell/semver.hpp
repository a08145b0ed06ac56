#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tenvar::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the leading '-'
  std::string build;        // without the leading '+'

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Strict semantic-version grammar: MAJOR.MINOR.PATCH with no leading zeros,
// optional -pre.release and +build identifiers.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace tenvar::shell
