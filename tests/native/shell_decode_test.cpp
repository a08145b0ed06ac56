/*
 * Tests decode::read<T> for strings, booleans, bounded integers, optionals and string maps. Its
 * errors come in two forms: "invalid type" when the JSON kind is wrong and "invalid value" when an
 * integer is out of range, each naming what was expected. error_of turns success into "<accepted>"
 * so each case is a single string comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "decode/decode.hpp"

namespace tenvar::decode {
namespace {

// Parses the text first, so every input here must itself be valid JSON.
template <class T>
std::string error_of(const char* json_text) {
  auto result = read<T>(json::parse(json_text));
  return result ? std::string("<accepted>") : result.error();
}

struct Case {
  const char* input;
  // Tested through its first character, so the empty string means accepted.
  const char* error;  // "" when the value is accepted
};

TEST(ArgumentDecoding, TextTakesOnlyStrings) {
  const Case cases[] = {
      {R"("")", ""},
      {R"("  padded ")", ""},
      {R"(5)", "invalid type: integer `5`, expected a string"},
      {R"(-5)", "invalid type: integer `-5`, expected a string"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected a string"},
      {R"(true)", "invalid type: boolean `true`, expected a string"},
      {R"(null)", "invalid type: null, expected a string"},
      {R"([])", "invalid type: sequence, expected a string"},
      {R"({})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    std::string expected = *c.error ? c.error : "<accepted>";
    EXPECT_EQ(error_of<std::string>(c.input), expected) << c.input;
  }
  EXPECT_EQ(read<std::string>(json::parse(R"("  padded ")")).value(), "  padded ");
}

TEST(ArgumentDecoding, BooleansAreNotStrings) {
  EXPECT_TRUE(read<bool>(json(false)));
  EXPECT_EQ(error_of<bool>(R"("false")"), "invalid type: string \"false\", expected a boolean");
  EXPECT_EQ(error_of<bool>("0"), "invalid type: integer `0`, expected a boolean");
}

// The u16 range is 0 to 65535. A whole number written as 5.0 is still a floating point and
// refused; 1e3 is read as the float 1000.0.
TEST(ArgumentDecoding, IntegersMustBeWholeAndInRange) {
  const Case u16_cases[] = {
      {"0", ""},
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"5.0", "invalid type: floating point `5.0`, expected u16"},
      {"1e3", "invalid type: floating point `1000.0`, expected u16"},
      {R"("80")", "invalid type: string \"80\", expected u16"},
  };
  for (const auto& c : u16_cases) {
    std::string expected = *c.error ? c.error : "<accepted>";
    EXPECT_EQ(error_of<std::uint16_t>(c.input), expected) << c.input;
  }

  // The i64 bounds themselves pass, while 2^63 is one past the maximum and is an out-of-range
  // value, not a wrong type.
  const Case i64_cases[] = {
      {"-9223372036854775808", ""},
      {"9223372036854775807", ""},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.5", "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : i64_cases) {
    std::string expected = *c.error ? c.error : "<accepted>";
    EXPECT_EQ(error_of<std::int64_t>(c.input), expected) << c.input;
  }
  EXPECT_EQ(read<std::int64_t>(json::parse("-9223372036854775808")).value(), INT64_MIN);
}

// Only null means absent; any other value must decode as the inner type, and its error is the
// inner type's.
TEST(ArgumentDecoding, OptionalTakesNullAsAbsent) {
  auto absent = read<std::optional<std::string>>(json(nullptr));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(error_of<std::optional<std::string>>("3"),
            "invalid type: integer `3`, expected a string");
}

// Each value must be a string, and an empty one is fine; a non-object fails as "expected a map"
// for both map kinds.
TEST(ArgumentDecoding, TextMapsRefuseAnyNonStringValue) {
  using Map = std::unordered_map<std::string, std::string>;
  auto map = read<Map>(json::parse(R"({"a":"1","b":""})"));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("b"), "");
  EXPECT_EQ(error_of<Map>(R"({"a":"1","port":1080})"),
            "invalid type: integer `1080`, expected a string");
  EXPECT_EQ(error_of<Map>(R"("a=1")"), "invalid type: string \"a=1\", expected a map");
  using Sorted = std::map<std::string, std::string>;
  EXPECT_EQ(error_of<Sorted>("[]"), "invalid type: sequence, expected a map");
}

TEST(ArgumentDecoding, DuplicateKeysKeepTheLaterValue) {
  // The payload parser resolves duplicates before any reader sees them.
  json payload = json::parse(R"({"host":"first","host":"second"})");
  // parse_traffic_file, by contrast, refuses a repeated key outright.
  EXPECT_EQ(read<std::string>(payload.at("host")).value(), "second");
}

}  // namespace
}  // namespace tenvar::decode
