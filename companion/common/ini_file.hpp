#pragma once

// A strict reader for the INI text the application writes: "[section]"
// headers, "key = value" lines, blank lines and ";" or "#" comments. Anything
// else is an error naming the line, never a guess. A value is everything after
// "=" and the one blank the writer puts there, blanks included.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tenvar::companion {

// The whole of a regular file; a folder, a FIFO, a device or a link is
// refused without blocking on it.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);

class IniFile {
 public:
  [[nodiscard]] static Result<IniFile> parse(std::string_view text);

  [[nodiscard]] bool has_section(std::string_view section) const;
  // nullopt when the section or the key is absent.
  [[nodiscard]] std::optional<std::string> get(std::string_view section,
                                               std::string_view key) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections_;
};

}  // namespace tenvar::companion
