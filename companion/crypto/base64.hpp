#pragma once

// Standard Base64 (RFC 4648 alphabet) in the one strict form the callers accept.

#include <optional>
#include <string>
#include <string_view>

namespace tenvar::companion {

// Decodes `text`, whose length is a multiple of four and whose only padding
// is one or two '=' at its end; nullopt for anything else.
[[nodiscard]] std::optional<std::string> decode_base64_block(std::string_view text);

}  // namespace tenvar::companion
