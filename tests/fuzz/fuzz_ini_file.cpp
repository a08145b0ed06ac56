// Any text either parses or fails with a reason; parsed files answer lookups.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ini_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tenvar::companion::IniFile::parse(text);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  // Look up keys named by the input itself, so found entries get exercised too.
  (void)parsed->has_section(text.substr(0, size / 2));
  (void)parsed->get("vpn", "mode");
  (void)parsed->get(text.substr(0, size / 3), text.substr(size / 3, size / 3));
  return 0;
}
