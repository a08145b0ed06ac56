// Both commands through the real dispatcher, its argument decoding and its
// blocking pool, with the fakes installed next to the driver.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/base64_decode.hpp"
#include "support/repl_runner.hpp"

namespace {

using nlohmann::json;

using tenvar::testing::run_repl;

using tenvar::testing::decode_base64;

// Absent and null optionals both become an empty body and empty headers, and the order of keys in
// the input does not matter. Decoding stops at the first bad argument, so only one error is
// reported.
TEST(ZrkThroughTheDispatcher, RequestArgumentsAreDecodedInOrderAndOptionalsDefault) {
  // The fake answers with the request it was handed.
  ::setenv("TENVAR_FAKE_ZRK_STDOUT", "log\n<<<ZRKAPI>>>{\"status\":200,\"body\":\"{request}\"}", 1);
  const std::vector<std::string> input = {
      R"({"cmd":"zrk_api_request","args":{"config":"c","method":"GET","url":"u"}})",
      R"({"cmd":"zrk_api_request","args":{"config":"c","method":"GET","url":"u","headers":null,"body":null}})",
      R"({"cmd":"zrk_api_request","args":{"url":"u","method":"POST","config":"c","body":"x","headers":{"b":"2","A":"1"}}})",
      R"({"cmd":"zrk_api_request","args":{"config":"c","method":"GET","url":"u","headers":{"A":1}}})",
      R"({"cmd":"zrk_api_request","args":{"config":"c","method":"GET"}})",
      R"({"cmd":"zrk_api_request","args":{"method":5,"url":5}})",
      R"({"cmd":"zrk_api_request","args":{"config":"c","method":"GET","url":"u","body":7}})",
  };
  // run_repl answers once per input line, which the size check below relies on.
  auto answers = run_repl(input);
  ::unsetenv("TENVAR_FAKE_ZRK_STDOUT");
  ASSERT_EQ(answers.size(), input.size());

  auto request_of = [&](std::size_t i) {
    EXPECT_TRUE(answers[i].starts_with(R"({"ok":{"status":200,"body":")")) << answers[i];
    // The echoed request is base64 inside the body; decoding it shows the request as the fake
    // received it.
    return decode_base64(json::parse(answers[i])["ok"]["body"].get<std::string>());
  };
  auto err = [&](std::size_t i) { return json::parse(answers[i]).at("err").get<std::string>(); };

  const std::string bare = R"({"body":"","config":"c","headers":{},"method":"GET","url":"u"})";
  EXPECT_EQ(request_of(0), bare);
  EXPECT_EQ(request_of(1), bare);
  // Header keys come out sorted, so "A" precedes "b" in byte order whatever the input order.
  EXPECT_EQ(request_of(2),
            R"({"body":"x","config":"c","headers":{"A":"1","b":"2"},"method":"POST","url":"u"})");
  EXPECT_EQ(err(3),
            "command zrk_api_request: argument `headers`: invalid type: integer `1`, expected a "
            "string");
  EXPECT_EQ(err(4), "command zrk_api_request: argument `url`: missing required key");
  // config is reported missing even though method and url have the wrong types, so config is
  // decoded first.
  EXPECT_EQ(err(5), "command zrk_api_request: argument `config`: missing required key");
  EXPECT_EQ(err(6),
            "command zrk_api_request: argument `body`: invalid type: integer `7`, expected a "
            "string");
}

// Runs the engine through the dispatcher: the kx object uses the limitMb key, get_vpn_status shows
// the server, a second start is refused, and the stop answers in the tunnel client's words.
TEST(ZrkThroughTheDispatcher, EngineStartsInTheSharedSlotAndStopsLikeTheTunnelClient) {
  ::unsetenv("TENVAR_FAKE_KX_EXIT");
  const std::string kx =
      R"({"sub":"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw==@127.0.0.1:8388#srv","hwid":"h",)"
      R"("device":"d","server":"srv","limitMb":5,"listen":"127.0.0.1","port":1080})";
  const std::vector<std::string> input = {
      R"({"cmd":"start_zrk_engine","args":{"kx":)" + kx + "}}",
      R"({"cmd":"get_vpn_status"})",
      R"({"cmd":"get_logs"})",
      R"({"cmd":"start_zrk_engine","args":{"kx":)" + kx + "}}",
      R"({"cmd":"start_zrk_engine","args":{"kx":{"sub":"s","hwid":"h","device":"d","server":"srv","limitMb":5,"listen":"","port":65536}}})",
      R"({"cmd":"get_proxy_status"})",
      R"({"cmd":"stop_proxy_client"})",
      R"({"cmd":"get_vpn_status"})",
  };
  auto answers = run_repl(input);
  ASSERT_EQ(answers.size(), input.size());
  auto ok = [&](std::size_t i) { return json::parse(answers[i]).at("ok"); };
  auto err = [&](std::size_t i) { return json::parse(answers[i]).at("err").get<std::string>(); };

  auto pid = ok(0).at("pid").get<std::uint32_t>();
  EXPECT_EQ(answers[0],
            R"({"ok":{"message":"Kx.exe успешно запущен, SOCKS5 на 127.0.0.1:1080","pid":)" +
                std::to_string(pid) + R"(,"success":true}})");
  EXPECT_EQ(ok(1)["connected"], true);
  EXPECT_EQ(ok(1)["server"], "srv");
  EXPECT_EQ(ok(2)["logs"].back(), "ZRK-движок запущен, SOCKS5 на 127.0.0.1:1080");
  EXPECT_EQ(err(3), "Движок уже запущен");
  // 65536 exceeds a u16 and is rejected while decoding, before the slot is reached.
  EXPECT_EQ(err(4),
            "command start_zrk_engine: argument `kx`: invalid value: integer `65536`, expected "
            "u16");
  // The engine is still running after both refusals, with no exit code yet.
  EXPECT_EQ(ok(5), json({{"exit_code", nullptr}, {"pid", pid}, {"running", true}}));
  EXPECT_EQ(answers[6],
            R"({"ok":{"message":"proxy-client.exe успешно остановлен","success":true}})");
  EXPECT_EQ(ok(7)["connected"], false);
}

}  // namespace
