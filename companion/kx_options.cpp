/*
 * Reads Kx's command line as option/value pairs into KxOptions, starting from its defaults; the
 * first unknown option, missing value or bad number ends parsing with an error, and an option
 * given twice keeps its last value.
 */
#include "kx_options.hpp"

#include <charconv>
#include <string_view>

namespace tenvar::companion {
namespace {

template <class T>
Result<T> whole_number(std::string_view option, std::string_view text, T min, T max) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number inside [min, max]: "-port 70000" overflows uint16_t and "-port
  // 0" is below 1, so both fail.
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || value < min ||
      value > max)
    return fail(std::string(option) + " \"" + std::string(text) + "\" is not a number from " +
                std::to_string(min) + " to " + std::to_string(max));
  return value;
}

}  // namespace

Result<KxOptions> parse_kx_options(std::span<const char* const> args) {
  KxOptions options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::string_view option = args[i];
    // An odd count leaves the last option without a value.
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
      // The full int64_t range is accepted, so negative limits pass.
      auto limit = whole_number<std::int64_t>(option, value, INT64_MIN, INT64_MAX);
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
