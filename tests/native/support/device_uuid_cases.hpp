#pragma once

// The device identifier from the registry tool's answers, with the fake tool
// beside the test, in the cases every system must pass alike. Each system's
// fixture derives from DeviceUuidCases and writes the tool's answers in the
// system's own layout into the fake's environment.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "commands/device_identity.hpp"
#include "log_capture.hpp"

namespace tenvar::testing {

class DeviceUuidCases : public ::testing::Test {
 protected:
  // The fake tool answers `name` with `data`.
  virtual void set(const char* name, const char* data) = 0;
  // The fake tool has no value `name`.
  virtual void unset(const char* name) = 0;

  void SetUp() override {
    unset("MachineGuid");
    unset("InstallDate");
  }
  void TearDown() override {
    unset("MachineGuid");
    unset("InstallDate");
  }

  static std::string uuid() {
    return commands::get_device_uuid().value()["uuid"].get<std::string>();
  }
  static constexpr commands::Uuid k_namespace{'T', 'E', 'N', 'V', 'A', 'R', 'D', 'E',
                                              'V', 'I', 'C', 'E', 'U', 'U', 'I', 'D'};
  static std::string derived(const char* seed) {
    return commands::uuid_text(*commands::uuid_v5(k_namespace, seed));
  }

  void expect_derived_from_whichever_values_are_there() {
    set("MachineGuid", "3f2a9c1e-8d4b-4e6f-a1b2-c3d4e5f60718");
    set("InstallDate", "0x5f3e2a1b");
    EXPECT_EQ(uuid(), "96f05e83-e030-5567-90ac-cb5c7540ab46");
    EXPECT_EQ(uuid(), uuid()) << "stable across calls";
    unset("InstallDate");

    set("MachineGuid", "abc");
    EXPECT_EQ(uuid(), derived("abc|"));
    set("InstallDate", "0x1");
    LogCapture logs;
    EXPECT_EQ(uuid(), derived("abc|0x1"));
    EXPECT_EQ(uuid(), uuid()) << "stable across calls";
    EXPECT_EQ(log_lines(logs).front(),
              "tenvar_win::commands info Derived device UUID from MachineGuid+InstallDate: " +
                  derived("abc|0x1") + " (seed_len=7)");
    unset("MachineGuid");
    EXPECT_EQ(uuid(), "ae22e7ca-fb09-5d27-9da8-01a018307ff3");
  }

  void expect_random_with_a_warning_without_values() {
    LogCapture logs;
    std::set<std::string> seen;
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 3; ++i) {
      const std::string u = uuid();
      EXPECT_TRUE(std::regex_match(u, v4)) << u;
      seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(log_lines(logs).front().starts_with(
        "tenvar_win::commands warning Registry-based UUID unavailable, generated random: "));
  }

  void expect_a_failing_random_source_to_be_an_error() {
    auto broken = [](std::uint8_t*, std::size_t) { return false; };
    auto answer = commands::get_device_uuid(broken);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Не удалось создать UUID устройства: системный источник случайных чисел недоступен");
    // With registry values the random source is not needed at all.
    set("MachineGuid", "abc");
    auto from_values = commands::get_device_uuid(broken);
    ASSERT_TRUE(from_values) << from_values.error();
    EXPECT_EQ((*from_values)["uuid"], "35b529e1-923e-54df-a12f-52efdfbdea8a");
    EXPECT_EQ((*from_values)["uuid"], derived("abc|"));
  }
};

}  // namespace tenvar::testing
