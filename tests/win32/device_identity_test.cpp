// Device identity on Windows: the real registry tool of the system, and the
// system's own SHA-1 and random source in place of OpenSSL.

#include "commands/device_identity.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/host_name.hpp"
#include "support/log_capture.hpp"

namespace tenvar::commands {
namespace {

// The 16-byte namespace passed to every uuid_v5 call here; each expected text depends on these
// exact bytes.
const Uuid k_namespace{'T', 'E', 'N', 'V', 'A', 'R', 'D', 'E',
                       'V', 'I', 'C', 'E', 'U', 'U', 'I', 'D'};
const char* const k_crypto_key = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
const char* const k_version_key = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The seeds join two parts with "|", and either part may be empty, as the last two cases show.
TEST(Win32DeviceIdentity, DerivesVersion5AsTheIndependentDerivationDoes) {
  // The same vectors as on Linux (Python's uuid.uuid5 over these seeds).
  EXPECT_EQ(uuid_text(*uuid_v5(k_namespace, "3f2a9c1e-8d4b-4e6f-a1b2-c3d4e5f60718|0x5f3e2a1b")),
            "96f05e83-e030-5567-90ac-cb5c7540ab46");
  EXPECT_EQ(uuid_text(*uuid_v5(k_namespace, "abc|")), "35b529e1-923e-54df-a12f-52efdfbdea8a");
  EXPECT_EQ(uuid_text(*uuid_v5(k_namespace, "|0x1")), "ae22e7ca-fb09-5d27-9da8-01a018307ff3");
}

TEST(Win32DeviceIdentity, RandomVersion4ComesFromTheSystem) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto uuid = uuid_v4();
    ASSERT_TRUE(uuid);
    const std::string text = uuid_text(*uuid);
    // Position 14 is the version digit, and position 19 carries the variant, one of 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  // Eight distinct texts out of eight draws.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Win32DeviceIdentity, ReadsBothValuesWithTheSystemsRegistryTool) {
  // Both values are read from the registry with the system's own tool.
  const auto guid = reg_query(k_crypto_key, "MachineGuid");
  ASSERT_TRUE(guid);
  EXPECT_TRUE(std::regex_match(
      *guid,
      std::regex("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")))
      << *guid;
  const auto installed = reg_query(k_version_key, "InstallDate");
  ASSERT_TRUE(installed);
  // InstallDate comes back as lowercase hex with a 0x prefix, the form the seed uses.
  EXPECT_TRUE(std::regex_match(*installed, std::regex("0x[0-9a-f]+"))) << *installed;
  // The value name is matched exactly, letter case included.
  EXPECT_FALSE(reg_query(k_crypto_key, "NoSuchValueHere"));
  // A missing key gives no value, as a missing value name does.
  EXPECT_FALSE(reg_query("HKLM\\SOFTWARE\\NoSuchKeyHere", "MachineGuid"));
}

TEST(Win32DeviceIdentity, DeviceUuidIsTheStableDerivationFromTheRegistry) {
  // The seed joins MachineGuid and InstallDate with "|", a missing part counting as empty.
  const std::string seed = reg_query(k_crypto_key, "MachineGuid").value_or("") + "|" +
                           reg_query(k_version_key, "InstallDate").value_or("");
  const std::string expected = uuid_text(*uuid_v5(k_namespace, seed));
  testing::LogCapture logs;
  auto first = get_device_uuid();
  // Two calls must give the same UUID: the derivation has no random part.
  auto second = get_device_uuid();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["uuid"], expected);
  EXPECT_EQ((*second)["uuid"], expected);
  EXPECT_TRUE(std::regex_match(expected, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab]"
                                                    "[0-9a-f]{3}-[0-9a-f]{12}")));
  ASSERT_FALSE(logs.lines().empty());
  std::string line = logs.lines().front();
  if (line.ends_with('\r')) line.pop_back();  // spdlog ends lines with CR LF here
  // The first log line names both sources and the seed's length, so the UUID can be checked
  // without the seed itself being logged.
  EXPECT_EQ(line, "tenvar_win::commands info Derived device UUID from MachineGuid+InstallDate: " +
                      expected + " (seed_len=" + std::to_string(seed.size()) + ")");
}

TEST(Win32DeviceIdentity, DeviceNameIsTheHostName) {
  const auto name = get_device_name()["name"].get<std::string>();
  // The device name is the host name, not the "Unknown" fallback.
  EXPECT_EQ(name, platform::host_name().value());
  EXPECT_NE(name, "Unknown");
}

}  // namespace
}  // namespace tenvar::commands
