/*
 * Turns bytes into C++ array-initializer text. It also writes generated files by first writing a
 * .partial sibling and then renaming it over the target.
 */
#include "config/tools/generated_source.hpp"

#include <fstream>
#include <system_error>

namespace tenvar::config::tools {

std::string byte_array_initializer(std::span<const std::uint8_t> bytes) {
  static constexpr char k_hex[] = "0123456789abcdef";
  constexpr std::size_t k_per_line = 16;
  std::string out = "{";
  // The reserve allows about six characters per byte, " 0xNN,". The comma after the last byte is
  // legal in an initializer, and no bytes at all give "{\n}".
  out.reserve(bytes.size() * 6 + 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.append(i % k_per_line == 0 ? "\n    " : " ");
    out.append("0x");
    out.push_back(k_hex[bytes[i] >> 4]);
    out.push_back(k_hex[bytes[i] & 0xf]);
    out.push_back(',');
  }
  out.append("\n}");
  return out;
}

Result<void> write_generated_file(const std::filesystem::path& file, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("cannot create " + file.parent_path().string() + ": " + ec.message());
  std::filesystem::path partial = file;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // Closing first flushes the buffer, so an error that only shows up at flush time is still
    // caught in the stream state.
    if (!out) return fail("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, file, ec);
  if (ec) return fail("cannot replace " + file.string() + ": " + ec.message());
  return Ok{};
}

}  // namespace tenvar::config::tools
