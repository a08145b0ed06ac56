/*
 * Checks how decode::read turns JSON into the command argument records VpnSettings, ProxyConfig
 * and KxArgs. Each case turns one JSON text into either "ok" or the reader's exact error message,
 * and the test compares that string. Records are read from an object by key or from an array by
 * position. The cases pin down the type, length and range messages, and which error is reported
 * when several apply. After the cases, a few reads check that the decoded fields hold the values
 * that were sent.
 */
#include <gtest/gtest.h>

#include "commands/argument_records.hpp"

namespace tenvar::commands {
namespace {

using decode::read;
using nlohmann::json;

// Parses `text` and collapses the read into one string: "ok" on success, otherwise the reader's
// own message. A whole error, wording included, can then be matched with one EXPECT_EQ.
template <class T>
std::string outcome(const char* text) {
  // json::parse throws on bad JSON, so every case input must be valid JSON; only the record
  // reading is under test.
  auto r = read<T>(json::parse(text));
  return r ? "ok" : r.error();
}

// One table row: the JSON text and the outcome string expected from outcome<T>.
struct Case {
  const char* input;
  const char* outcome;
};

TEST(VpnSettingsReader, FollowsTheFieldRules) {
  // Arrays are read by position in field order (host, port, key, proxy, proxyPort, mode). Five
  // elements name the count expected ("with 6 elements"), while seven report the one extra
  // ("invalid length 7, expected fewer elements").
  const Case cases[] = {
      {R"({"host":"h","port":"1","key":"k","proxy":false,"proxyPort":"2","mode":"m"})", "ok"},
      // The page's ordinary connect sends more keys than the record has.
      {R"({"host":"h","port":"1","key":"k","proxy":true,"proxyPort":"2","mode":"m",
           "bypassIps":["1.2.3.4"],"bypassDomains":"x","dnsSnoop":true,"sniBypass":null})",
       "ok"},
      {R"({"host":"","port":"","key":"","proxy":false,"proxyPort":"","mode":""})", "ok"},
      {R"({"host":"h","port":1,"key":"k","proxy":false,"proxyPort":"2","mode":"m"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"host":"h","port":"1","key":"k","proxy":"false","proxyPort":"2","mode":"m"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"host":"h","port":"1","key":"k","proxy":false,"proxyPort":"2"})",
       "missing field `mode`"},
      {R"({"port":"1","key":"k","proxy":false,"proxyPort":"2"})", "missing field `host`"},
      // A wrong type wins over a missing field; among wrong values the first key in sort order.
      {R"({"port":1,"key":"k","proxy":false})", "invalid type: integer `1`, expected a string"},
      {R"({"proxy":"no","mode":5,"host":"h"})", "invalid type: integer `5`, expected a string"},
      // Keys match case-sensitively, so "Host" is skipped and host stays missing.
      {R"({"Host":"h","port":"1","key":"k","proxy":false,"proxyPort":"2","mode":"m"})",
       "missing field `host`"},
      {R"(["h","1","k",false,"2","m"])", "ok"},
      {R"(["h","1","k",false,"2"])",
       "invalid length 5, expected struct VpnSettings with 6 elements"},
      {R"(["h","1","k",false,"2","m","x"])", "invalid length 7, expected fewer elements in array"},
      {R"(["h","1","k","false","2","m"])", "invalid type: string \"false\", expected a boolean"},
      {R"("h")", "invalid type: string \"h\", expected struct VpnSettings"},
      {R"(null)", "invalid type: null, expected struct VpnSettings"},
  };
  // The input is streamed into the failure message, so a failing row shows which case it was.
  for (const auto& c : cases) EXPECT_EQ(outcome<VpnSettings>(c.input), c.outcome) << c.input;

  // The cases only check the outcome, so this read checks that the values land in the right
  // fields, including the camel-case proxyPort.
  auto read_back = read<VpnSettings>(
      json::parse(R"({"host":"h","port":"1","key":"k","proxy":true,"proxyPort":"2","mode":"m"})"));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->host, "h");
  EXPECT_EQ(read_back->proxyPort, "2");
  EXPECT_TRUE(read_back->proxy);
  EXPECT_EQ(read_back->mode, "m");
}

// The settings map may be empty, and its values must be strings, empty ones included. An array is
// read by position, so [{}] is a one-element record with an empty map.
TEST(ProxyConfigReader, NeedsAMapOfTexts) {
  const Case cases[] = {
      {R"({"settings":{}})", "ok"},
      {R"({"settings":{"remote_host":"1.2.3.4","remote_port":""}})", "ok"},
      {R"({"settings":{"local_port":1080}})", "invalid type: integer `1080`, expected a string"},
      {R"({"settings":"x"})", "invalid type: string \"x\", expected a map"},
      {R"({"other":{}})", "missing field `settings`"},
      {R"([{}])", "ok"},
      {R"([])", "invalid length 0, expected struct ProxyConfig with 1 element"},
      {R"(7)", "invalid type: integer `7`, expected struct ProxyConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ProxyConfig>(c.input), c.outcome) << c.input;

  // An empty string is kept as a real entry, so the map holds two keys, not one.
  auto config = read<ProxyConfig>(json::parse(R"({"settings":{"a":"1","b":""}})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->settings.size(), 2u);
  EXPECT_EQ(config->settings.at("b"), "");
}

TEST(KxArgsReader, TakesWholeNumbersInRange) {
  // Splices `limit` and `port` into the JSON as raw text, so a quoted argument such as "\"5\""
  // becomes a JSON string. with("1", "65536") yields "port":65536, one past the u16 maximum of
  // 65535.
  auto with = [](const char* limit, const char* port) {
    return std::string(
               R"({"sub":"s","hwid":"h","device":"d","server":"v","listen":"l","limitMb":)") +
           limit + R"(,"port":)" + port + "}";
  };
  // The inputs are built at run time here, so they are held as std::string rather than const
  // char*.
  const struct {
    std::string input;
    const char* outcome;
  } cases[] = {
      {with("0", "0"), "ok"},
      {with("-5", "65535"), "ok"},
      {with("1", "65536"), "invalid value: integer `65536`, expected u16"},
      {with("1", "-1"), "invalid value: integer `-1`, expected u16"},
      {with("1.5", "1"), "invalid type: floating point `1.5`, expected i64"},
      {with("5.0", "1"), "invalid type: floating point `5.0`, expected i64"},
      {with("\"5\"", "1"), "invalid type: string \"5\", expected i64"},
      {R"(["s","h","d","v",1,"l",2])", "ok"},
      {R"(["s","h","d","v",1,"l"])", "invalid length 6, expected struct KxArgs with 7 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<KxArgs>(c.input.c_str()), c.outcome) << c.input;

  // The most negative 64-bit integer reads back exactly, so limitMb takes the full i64 range.
  // Negative values such as -5 are also accepted.
  auto args = read<KxArgs>(json::parse(with("-9223372036854775808", "8080")));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->limitMb, INT64_MIN);
  EXPECT_EQ(args->port, 8080);
}

}  // namespace
}  // namespace tenvar::commands
