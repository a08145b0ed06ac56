/*
 * Feeds JSON request lines to the command REPL driver through run_repl and checks the answer it
 * gives for each line. Answers are read by index, so each input line must produce exactly one
 * answer, in order. A success is an {"ok":...} object and a failure an {"err":...} string. The
 * inputs cover known commands, argument type and presence errors, unknown or wrongly cased command
 * names, malformed lines, and a depth limit on nested JSON.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/repl_runner.hpp"

namespace {

// Feeds `lines` to the driver and returns its answer lines.
using tenvar::testing::run_repl;

TEST(CommandRepl, AnswersEveryLineInOrderThroughTheRealDispatcher) {
  // Answers below are checked by index into this list, so inserting a line shifts every check that
  // follows it.
  const std::vector<std::string> input = {
      R"({"cmd":"get_vpn_status"})",
      R"({"cmd":"get_logs","args":{}})",
      R"({"cmd":"clear_logs"})",
      R"({"cmd":"get_available_servers"})",
      R"({"cmd":"ping_server","args":{"host":"5"}})",
      R"({"cmd":"ping_server","args":{"host":5}})",
      R"({"cmd":"ping_server"})",
      R"({"cmd":"Get_logs"})",
      R"({"cmd":"get_logs )",
      R"([1,2])",
      R"({"cmd":7})",
      "",
      "\xff\xfe",
      R"({"cmd":"get_traffic_stats"})",
      // Nested far past any command's needs: refused, not a crashed driver.
      R"({"cmd":"get_logs","args":{"x":)" + std::string(100000, '[') + std::string(100000, ']') +
          "}}",
      R"({"cmd":"get_logs","args":{"x":)" + std::string(60, '[') + std::string(60, ']') + "}}",
  };
  // Nothing may be dropped or merged: even empty or non-UTF-8 lines get an answer.
  auto answers = run_repl(input);
  ASSERT_EQ(answers.size(), input.size());

  using nlohmann::json;
  // Parse the i-th answer and take its ok value or its err text. at() throws if the answer has the
  // other shape.
  auto ok = [&](std::size_t i) { return json::parse(answers[i]).at("ok"); };
  auto err = [&](std::size_t i) { return json::parse(answers[i]).at("err").get<std::string>(); };

  EXPECT_EQ(answers[0],
            R"({"ok":{"connected":false,"server":null,"protocol":"proxy-client","bytes_up":0,)"
            R"("bytes_down":0,"connected_since":null}})");
  EXPECT_EQ(answers[1], R"({"ok":{"logs":[]}})");
  EXPECT_EQ(answers[2], R"({"ok":{"message":"Логи очищены","success":true}})");
  EXPECT_EQ(ok(3).size(), 1u);
  EXPECT_EQ(ok(3)[0]["port"], 8888);
  EXPECT_EQ(answers[4], R"({"ok":{"host":"5","ping_ms":50,"success":true}})");
  // The error names the argument at fault. A missing args object is reported as a missing key, not
  // as malformed.
  EXPECT_NE(err(5).find("argument `host`: invalid type: integer `5`"), std::string::npos);
  EXPECT_NE(err(6).find("argument `host`: missing required key"), std::string::npos);
  // Command names match case-sensitively, so "Get_logs" is unknown.
  EXPECT_EQ(err(7), "command Get_logs not found");
  // A cut-off object, an array, a non-string cmd, an empty line and invalid UTF-8 are all reported
  // as malformed requests.
  for (std::size_t i = 8; i <= 12; ++i)
    EXPECT_NE(err(i).find("malformed request"), std::string::npos) << i;
  EXPECT_EQ(answers[13], R"({"ok":{"bytes_up":0,"bytes_down":0}})");
  // 100000 nested arrays are refused with the 64-level limit, while 60 inside args stay under it.
  // get_logs ignores the extra "x" key.
  EXPECT_EQ(err(14), "malformed request: nested deeper than 64 levels");
  EXPECT_EQ(answers[15], R"({"ok":{"logs":[]}})");
}

}  // namespace
