#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tenvar::analytics {

// The page's analytics identifiers; either may be empty.
struct Ctx {
  std::string app_id;
  std::string sid;

  bool operator==(const Ctx&) const = default;
};

// The stored form: an object with both keys as strings (others ignored) or an
// array of the two strings. Anything else reads as the empty context.
[[nodiscard]] Ctx parse_ctx(std::string_view text);

// Compact object, keys in field order.
[[nodiscard]] std::string ctx_file_text(const Ctx& ctx);

// (app_id, sid) to send under: the default application id fills an empty app_id.
[[nodiscard]] std::pair<std::string, std::string> analytics_ids(const Ctx& ctx);

[[nodiscard]] std::string default_app_id();

}  // namespace tenvar::analytics
