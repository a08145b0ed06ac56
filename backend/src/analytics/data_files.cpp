/*
 * Small file and JSON helpers for the analytics data folder, each failing quietly: reads give
 * std::nullopt, and writes and removals drop their errors.
 */
#include "analytics/data_files.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <vector>

#include "platform/file.hpp"
#include "platform/text.hpp"

namespace tenvar::analytics {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error and bytes that are not valid UTF-8 both count as no file.
  if (in.bad() || !platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

void replace_file(const std::filesystem::path& path, std::string_view text) {
  (void)platform::write_private_file(path, text);  // a sibling renamed over it
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  // A byte-order mark is not JSON, although the parser would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Keeps one set of seen keys for each object that is open, innermost last, so keys in sibling
  // objects never collide. A key seen twice in the same object, at any depth, rejects the whole
  // text.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  // Syntax errors come back as a discarded value, because exceptions are turned off.
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  // Seconds since the Unix epoch by the system clock, so the value moves if that clock is changed.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tenvar::analytics
