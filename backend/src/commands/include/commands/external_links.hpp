#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tenvar::commands {

// Only web and mail links, matched byte for byte on their scheme prefix.
[[nodiscard]] bool is_openable_link(std::string_view url);

// Hands the link to the desktop's default handler without waiting for it.
[[nodiscard]] Result<nlohmann::json> open_external(const std::string& url);

}  // namespace tenvar::commands
