#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tenvar::commands {

// The third field of the first output line of `reg query KEY /v NAME` whose
// first field is exactly NAME; nothing when the tool fails or no line matches.
[[nodiscard]] std::optional<std::string> parse_reg_output(std::string_view output,
                                                          std::string_view value_name);
[[nodiscard]] std::optional<std::string> reg_query(const std::string& key,
                                                   const std::string& value_name);

using Uuid = std::array<std::uint8_t, 16>;
[[nodiscard]] Uuid uuid_v5(const Uuid& name_space, std::string_view name);
[[nodiscard]] Uuid uuid_v4();
[[nodiscard]] std::string uuid_text(const Uuid& uuid);

// A name-based identifier from the machine's id and installation time, the
// same on every call; a random one when neither can be read.
[[nodiscard]] nlohmann::json get_device_uuid();

[[nodiscard]] nlohmann::json get_device_name();

}  // namespace tenvar::commands
