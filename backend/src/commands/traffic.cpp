/*
 * Reads traffic counters from zrk_traffic.json in the private temp folder and serializes
 * TrafficStats. The file may hold an object with bytes_up and bytes_down or a two-element array. A
 * byte-order mark, a syntax error, a repeated counter key, a missing value or a negative or
 * fractional number all make the parse fail, and get_traffic then answers zeros.
 */
#include "commands/traffic.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "commands/working_folder.hpp"
#include "platform/temp_dir.hpp"

namespace tenvar::commands {

using nlohmann::json;

void to_json(nlohmann::ordered_json& out, const TrafficStats& stats) {
  out = nlohmann::ordered_json{{"bytes_up", stats.bytes_up}, {"bytes_down", stats.bytes_down}};
}

namespace {

// Only whole non-negative numbers count; a float, a negative value or a non-number gives nullopt.
std::optional<std::uint64_t> whole_count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<TrafficStats> parse_traffic_file(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the parser would skip it silently

  bool duplicate = false;
  std::set<std::string> seen;
  // Depth 1 key events are the top-level object's keys; without this check a repeated counter
  // would silently lose one of its values.
  json::parser_callback_t watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      auto key = parsed.get<std::string>();
      if ((key == "bytes_up" || key == "bytes_down") && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;

  std::optional<std::uint64_t> up;
  std::optional<std::uint64_t> down;
  // Other keys in the object are ignored.
  if (value.is_object()) {
    auto u = value.find("bytes_up");
    auto d = value.find("bytes_down");
    if (u == value.end() || d == value.end()) return std::nullopt;
    up = whole_count(*u);
    down = whole_count(*d);
  } else if (value.is_array() && value.size() == 2) {
    up = whole_count(value[0]);
    down = whole_count(value[1]);
  }
  if (!up || !down) return std::nullopt;
  return TrafficStats{*up, *down};
}

TrafficStats get_traffic() {
  // Figures from a folder someone else could write are no figures of ours;
  // reading makes no folder.
  const auto folder = platform::private_temp_dir_unmade();
  // A folder failing the check reads as zero traffic.
  if (!platform::check_private_dir(folder)) return {};
  std::ifstream file(folder / "zrk_traffic.json", std::ios::binary);
  if (!file) return {};
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A read error also answers zeros.
  if (file.bad()) return {};
  return parse_traffic_file(text).value_or(TrafficStats{});
}

TrafficStats get_traffic_stats(const vpn_manager::VpnManager& vpn) {
  if (vpn.is_connected()) vpn.add_traffic(1024, 2048);
  auto totals = vpn.traffic_totals();
  return {totals.up, totals.down};
}

}  // namespace tenvar::commands
