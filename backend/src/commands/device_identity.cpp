/*
 * Produces the device's identifiers for the page. The UUID is a name-based version 5 UUID built
 * from two values read with the reg tool, so the same machine yields the same text on every run.
 * When neither value is available, a random version 4 UUID is used, and only a failing random
 * source is an error. The device name is the host name, or "Unknown".
 */
#include "commands/device_identity.hpp"

#include <algorithm>
#include <cstdio>

#include "commands/system_crypto.hpp"
#include "platform/host_name.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "platform/text.hpp"

namespace tenvar::commands {
namespace {

// The 16 ASCII letters "TENVARDEVICEUUID".
constexpr Uuid k_device_namespace{'T', 'E', 'N', 'V', 'A', 'R', 'D', 'E',
                                  'V', 'I', 'C', 'E', 'U', 'U', 'I', 'D'};

// Puts the version in the high nibble of byte 6 and the variant bits 10 at the top of byte 8: with
// version 5, a byte 6 of 0xAB becomes 0x5B, and a byte 8 of 0xFF becomes 0xBF.
Uuid with_version(Uuid uuid, std::uint8_t version) {
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | (version << 4));
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

}  // namespace

std::optional<std::string> parse_reg_output(std::string_view output, std::string_view value_name) {
  std::string text = platform::decode_lossy(output);
  std::string_view rest(text);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = platform::split_whitespace(line);
    // Expects lines of name, type and data separated by whitespace, and returns the third field,
    // so only the data up to its first whitespace is kept.
    if (fields.size() >= 3 && fields[0] == value_name) return std::string(fields[2]);
  }
  return std::nullopt;
}

std::optional<std::string> reg_query(const std::string& key, const std::string& value_name) {
  auto tool = platform::find_program("reg");
  if (!tool) return std::nullopt;
  platform::SpawnOptions options;
  options.program = *tool;
  options.args = {"query", key, "/v", value_name};
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  auto child = platform::spawn(std::move(options));
  // A missing tool, a failed start and a non-zero exit all read as no value.
  if (!child) return std::nullopt;
  auto captured = child->wait_with_output();
  if (!captured || captured->status != 0) return std::nullopt;
  return parse_reg_output(captured->out, value_name);
}

// SHA-1 over the namespace bytes followed by the name; the first 16 of the 20 digest bytes become
// the UUID before the version bits are set.
std::optional<Uuid> uuid_v5(const Uuid& name_space, std::string_view name) {
  std::string input(name_space.begin(), name_space.end());
  input.append(name);
  auto digest = sha1_digest(input);
  if (!digest) return std::nullopt;
  Uuid uuid{};
  std::copy_n(digest->begin(), uuid.size(), uuid.begin());
  return with_version(uuid, 5);
}

std::optional<Uuid> uuid_v4(RandomSource random) {
  Uuid uuid{};
  if (!random(uuid.data(), uuid.size())) return std::nullopt;
  return with_version(uuid, 4);
}

std::string uuid_text(const Uuid& uuid) {
  std::string text;
  char hex[3];
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    std::snprintf(hex, sizeof hex, "%02x", uuid[i]);
    text.append(hex);
  }
  return text;
}

Result<nlohmann::json> get_device_uuid(RandomSource random) {
  std::string guid =
      reg_query("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid").value_or("");
  std::string installed =
      reg_query("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate")
          .value_or("");
  // Either value alone is enough: an empty MachineGuid with install date X still gives the stable
  // seed "|X".
  if (!guid.empty() || !installed.empty()) {
    std::string seed = guid + "|" + installed;
    if (auto derived = uuid_v5(k_device_namespace, seed)) {
      std::string uuid = uuid_text(*derived);
      TV_INFO(log::commands(), "Derived device UUID from MachineGuid+InstallDate: {} (seed_len={})",
              uuid, seed.size());
      return nlohmann::json{{"uuid", uuid}};
    }
    // Falls through to a random UUID rather than failing.
    TV_ERROR(log::commands(), "SHA-1 digest unavailable, device UUID cannot be derived");
  }
  auto fresh = uuid_v4(random);
  if (!fresh)
    return fail(
        "Не удалось создать UUID устройства: системный источник случайных чисел недоступен");
  std::string uuid = uuid_text(*fresh);
  TV_WARN(log::commands(), "Registry-based UUID unavailable, generated random: {}", uuid);
  return nlohmann::json{{"uuid", uuid}};
}

nlohmann::json get_device_name() {
  std::string name = platform::host_name().value_or("Unknown");
  // An empty host name, or one that is not valid UTF-8, is replaced too, so the name sent is
  // always valid text.
  if (name.empty() || !platform::is_valid_utf8(name)) name = "Unknown";
  TV_INFO(log::commands(), "Device name: {}", name);
  return {{"name", name}};
}

}  // namespace tenvar::commands
