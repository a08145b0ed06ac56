#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tenvar::commands {

// The third field of the first output line of `reg query KEY /v NAME` whose
// first field is exactly NAME; nothing when the tool fails or no line matches.
[[nodiscard]] std::optional<std::string> parse_reg_output(std::string_view output,
                                                          std::string_view value_name);
[[nodiscard]] std::optional<std::string> reg_query(const std::string& key,
                                                   const std::string& value_name);

using Uuid = std::array<std::uint8_t, 16>;
// Fills the buffer from a cryptographic source; false when it cannot.
using RandomSource = bool (*)(std::uint8_t* bytes, std::size_t size);
[[nodiscard]] bool system_random(std::uint8_t* bytes, std::size_t size);

// nullopt when the digest cannot be computed.
[[nodiscard]] std::optional<Uuid> uuid_v5(const Uuid& name_space, std::string_view name);
// nullopt when the random source fails.
[[nodiscard]] std::optional<Uuid> uuid_v4(RandomSource random = &system_random);
[[nodiscard]] std::string uuid_text(const Uuid& uuid);

// A name-based identifier from the machine's id and installation time, the
// same on every call; a random one when neither can be read (or the digest
// fails). The one error: no random source to make that one from.
[[nodiscard]] Result<nlohmann::json> get_device_uuid(RandomSource random = &system_random);

[[nodiscard]] nlohmann::json get_device_name();

}  // namespace tenvar::commands
