/*
 * Reads and writes the on-disk record of an open session. Parsing goes through the strict JSON
 * parser, so a repeated key rejects the whole record. It then accepts either an object looked up
 * by key or an array of exactly seven values taken by position. Both forms share read_fields
 * through an accessor that returns the i-th value or null. Writing always produces the object
 * form.
 */
#include "analytics/pending_session.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "analytics/data_files.hpp"

namespace tenvar::analytics {
namespace {

using nlohmann::json;

bool read_text(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Accepts any JSON integer that fits int64: an unsigned value above the int64 maximum, such as
// 9223372036854775808, fails, and so does any floating-point number, since it is neither integer
// kind.
bool read_time(const json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) return false;
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<std::int64_t>();
  return true;
}

// Reads the seven fields in order from `field(i)`; false on a missing or ill-typed one.
template <class Field>
bool read_fields(PendingSession& s, Field field) {
  std::array<std::string*, 5> texts{&s.app_id, &s.sid, &s.server, &s.proto, &s.source};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const json* value = field(i);
    if (value == nullptr || !read_text(*value, *texts[i])) return false;
  }
  const json* start = field(5);
  const json* alive = field(6);
  return start != nullptr && alive != nullptr && read_time(*start, s.start_unix) &&
         read_time(*alive, s.last_alive);
}

// Indexed as read_fields reads them: 0 to 4 are the text fields, 5 and 6 the two times.
constexpr std::array<const char*, 7> k_keys{"app_id", "sid",        "server",    "proto",
                                            "source", "start_unix", "last_alive"};

}  // namespace

std::optional<PendingSession> parse_pending_session(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return std::nullopt;
  PendingSession session;
  bool ok = false;
  if (value->is_object()) {
    ok = read_fields(session, [&](std::size_t i) -> const json* {
      auto it = value->find(k_keys[i]);
      return it == value->end() ? nullptr : &*it;
    });
  } else if (value->is_array() && value->size() == k_keys.size()) {
    ok = read_fields(session, [&](std::size_t i) -> const json* { return &(*value)[i]; });
  }
  if (!ok) return std::nullopt;
  return session;
}

std::string pending_session_text(const PendingSession& s) {
  nlohmann::ordered_json record{{"app_id", s.app_id},        {"sid", s.sid},
                                {"server", s.server},        {"proto", s.proto},
                                {"source", s.source},        {"start_unix", s.start_unix},
                                {"last_alive", s.last_alive}};
  // Compact output; the replace handler substitutes invalid UTF-8 in the strings instead of
  // throwing.
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tenvar::analytics
