/*
 * Parses INI text into sections, each a map of keys to values, stopping at the first line that
 * breaks the form with a message naming that line. has_section and get only read the maps that
 * parse fills, and the transparent comparators let them look up string_views without a copy.
 */
#include "ini_file.hpp"

namespace tenvar::companion {
namespace {

// An empty or all-blank input gives an empty view, so blank lines and blank names both come out
// empty.
std::string_view trim(std::string_view s) {
  constexpr std::string_view k_blank = " \t";
  auto first = s.find_first_not_of(k_blank);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(k_blank);
  return s.substr(first, last - first + 1);
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<IniFile> IniFile::parse(std::string_view text) {
  // A UTF-8 byte order mark at the start is dropped so that the first header is still recognised.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  IniFile ini;
  std::string current;
  bool in_section = false;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // A last line without a newline is still read; after it, text is empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    auto where = [&] { return "line " + std::to_string(number) + ": "; };
    // Only one trailing CR was removed, so any CR left sits inside the line, as does any NUL; both
    // are refused.
    if (raw.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos)
      return fail(where() + "control character in line");
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail(where() + "section header without closing ']'");
      std::string_view name = trim(line.substr(1, line.size() - 2));
      if (!valid_name(name)) return fail(where() + "invalid section name");
      if (ini.sections_.contains(name))
        return fail(where() + "section [" + std::string(name) + "] appears twice");
      current = std::string(name);
      // Creates the section even when no key follows, so has_section finds an empty section.
      ini.sections_[current];
      in_section = true;
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(where() + "expected 'key = value'");
    if (!in_section) return fail(where() + "setting before any section header");
    std::string_view key = trim(line.substr(0, eq));
    if (!valid_name(key)) return fail(where() + "invalid key name");
    auto& section = ini.sections_[current];
    if (section.contains(key))
      return fail(where() + "key '" + std::string(key) + "' appears twice in [" + current + "]");
    // The value exactly as written after "key = ": keys and passwords may
    // begin or end with blanks, so only the one blank after "=" is the form's.
    std::string_view value = raw.substr(raw.find('=') + 1);
    // The value is cut from raw rather than the trimmed line, so trailing blanks stay: "k =  pw "
    // gives " pw ".
    if (value.starts_with(' ')) value.remove_prefix(1);
    section.emplace(std::string(key), std::string(value));
  }
  return ini;
}

bool IniFile::has_section(std::string_view section) const {
  return sections_.find(section) != sections_.end();
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

}  // namespace tenvar::companion
