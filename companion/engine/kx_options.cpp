/*
 * Parses Kx.exe's option/value pairs into KxOptions and blanks secret arguments in place.
 * parse_kx_options reads the arguments two at a time, storing text options as given and passing
 * -limit through megabytes and -port through whole_number; the first bad pair ends the parse with
 * an error that names it. Each value is copied into a std::string, so scrub_kx_secrets can
 * overwrite argv afterwards without touching the parsed options.
 */
#include "kx_options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace tenvar::companion {
namespace {

// Accepts only when from_chars uses the whole text: a sign, spaces or trailing characters fail,
// and for uint16_t "65536" fails as out of range while "0" fails the minimum.
template <class T>
Result<T> whole_number(std::string_view option, std::string_view text, T min, T max) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || value < min ||
      value > max)
    return fail(std::string(option) + " \"" + std::string(text) + "\" is not a number from " +
                std::to_string(min) + " to " + std::to_string(max));
  return value;
}

// Megabytes are multiplied into bytes later: anything past this would overflow.
constexpr std::int64_t k_max_limit_mb = INT64_MAX / (1024 * 1024);

// A whole number, clamped to [INT64_MIN, k_max_limit_mb]; out-of-range digits
// clamp too instead of failing.
Result<std::int64_t> megabytes(std::string_view text) {
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ptr != text.data() + text.size() ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range))
    return fail("-limit \"" + std::string(text) + "\" is not a whole number");
  // Digits past int64 clamp by their sign, so an endless negative number gives INT64_MIN, which
  // run_kx treats as no limit.
  if (ec == std::errc::result_out_of_range)
    return text.starts_with('-') ? INT64_MIN : k_max_limit_mb;
  // Values between k_max_limit_mb (about 8.8e12) and INT64_MAX clamp here: 9000000000000 becomes
  // k_max_limit_mb.
  return std::min(value, k_max_limit_mb);
}

}  // namespace

// Writes a NUL over every character up to the original terminator, so the memory stays the same
// size but holds only zeros.
void scrub_argument(char* argument) {
  for (char* c = argument; *c != '\0'; ++c) *c = '\0';
}

// In the parser's pairs: a value that reads like an option is none.
void scrub_kx_secrets(int argc, char** argv) {
  // Pairs start at argv[1]; a final option with no value is left alone because i + 1 < argc fails.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "-sub" || option == "-hwid") scrub_argument(argv[i + 1]);
  }
}

// An odd count leaves the last option valueless and fails; a repeated option keeps its last value.
Result<KxOptions> parse_kx_options(std::span<const char* const> args) {
  KxOptions options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::string_view option = args[i];
    if (i + 1 >= args.size()) return fail(std::string(option) + " has no value");
    std::string_view value = args[i + 1];
    if (option == "-sub") {
      options.sub = value;
    } else if (option == "-hwid") {
      options.hwid = value;
    } else if (option == "-device") {
      options.device = value;
    } else if (option == "-name") {
      options.name = value;
    } else if (option == "-listen") {
      options.listen = value;
    } else if (option == "-limit") {
      auto limit = megabytes(value);
      if (!limit) return fail(limit.error());
      options.limit_mb = *limit;
    } else if (option == "-port") {
      auto port = whole_number<std::uint16_t>(option, value, 1, 65535);
      if (!port) return fail(port.error());
      options.port = *port;
    } else {
      return fail("unknown option " + std::string(option));
    }
  }
  return options;
}

}  // namespace tenvar::companion
