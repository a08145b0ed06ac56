/*
 * Reads and writes the analytics context, the pair of app id and session id kept in the context
 * file. Two stored forms are accepted: an object with string members app_id and sid, or an array
 * of exactly two strings. Anything else gives an empty Ctx.
 */
#include "analytics/ctx.hpp"

#include <nlohmann/json.hpp>

#include "analytics/data_files.hpp"
#include "tenvar/build_settings.hpp"

namespace tenvar::analytics {

Ctx parse_ctx(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return {};
  if (value->is_object()) {
    // Other members of the object are ignored.
    auto app_id = value->find("app_id");
    auto sid = value->find("sid");
    if (app_id == value->end() || sid == value->end() || !app_id->is_string() || !sid->is_string())
      return {};
    return {app_id->get<std::string>(), sid->get<std::string>()};
  }
  if (value->is_array() && value->size() == 2 && (*value)[0].is_string() && (*value)[1].is_string())
    return {(*value)[0].get<std::string>(), (*value)[1].get<std::string>()};
  return {};
}

std::string ctx_file_text(const Ctx& ctx) {
  // ordered_json keeps app_id before sid in the written file.
  nlohmann::ordered_json record{{"app_id", ctx.app_id}, {"sid", ctx.sid}};
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string default_app_id() { return std::string(settings::k_default_analytics_app_id); }

std::pair<std::string, std::string> analytics_ids(const Ctx& ctx) {
  return {ctx.app_id.empty() ? default_app_id() : ctx.app_id, ctx.sid};
}

}  // namespace tenvar::analytics
