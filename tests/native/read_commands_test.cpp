/*
 * Tests the read-only commands: parsing and reading the traffic file, the status and log commands
 * over a VpnManager, its traffic counters, and the fixed server list and ping. Records are
 * serialised through ordered_json, so the expected strings also pin the field order each record's
 * to_json writes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "commands/logs.hpp"
#include "commands/servers.hpp"
#include "commands/status.hpp"
#include "commands/traffic.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tmpdir.hpp"
#include "tenvar/build_settings.hpp"

namespace tenvar::commands {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps keys in the order they are written, unlike a plain json object, which sorts
// them.
std::string as_json(const auto& value) { return ordered_json(value).dump(); }

// Accepted: both keys in any order, surrounding whitespace, extra keys of any shape, the u64
// maximum, or a two-element array. Refused: a missing key, a negative, fractional, exponent,
// over-range (2^64) or quoted number, a duplicate key, trailing text, a byte order mark, invalid
// UTF-8, arrays of the wrong length, and empty input.
TEST(TrafficFile, AcceptsOnlyTheExactForm) {
  const struct {
    const char* text;
    std::optional<TrafficStats> expected;
  } cases[] = {
      {R"({"bytes_up":1,"bytes_down":2})", TrafficStats{1, 2}},
      {" \n{\"bytes_down\":2,\"bytes_up\":1}\t\n", TrafficStats{1, 2}},
      {R"({"bytes_up":1,"bytes_down":2,"extra":{"k":[1]}})", TrafficStats{1, 2}},
      {R"({"bytes_up":18446744073709551615,"bytes_down":0})",
       TrafficStats{18446744073709551615u, 0}},
      {R"([5,6])", TrafficStats{5, 6}},
      {R"({"bytes_up":1})", std::nullopt},
      {R"({"bytes_up":-1,"bytes_down":2})", std::nullopt},
      {R"({"bytes_up":1.0,"bytes_down":2})", std::nullopt},
      {R"({"bytes_up":1e2,"bytes_down":2})", std::nullopt},
      {R"({"bytes_up":18446744073709551616,"bytes_down":2})", std::nullopt},
      {R"({"bytes_up":"1","bytes_down":2})", std::nullopt},
      {R"({"bytes_up":1,"bytes_down":2,"bytes_up":3})", std::nullopt},
      {R"({"bytes_up":1,"bytes_down":2} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"bytes_up\":1,\"bytes_down\":2}", std::nullopt},
      {"{\"bytes_up\":1,\"bytes_down\":2,\"n\":\"\xff\"}", std::nullopt},
      {R"([5])", std::nullopt},
      {R"([5,6,7])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_traffic_file(c.text), c.expected) << c.text;
}

// With no work folder the answer is zeros and the folder is not created; a file is believed only
// in a folder that others cannot write and only when it parses.
TEST(GetTraffic, ReadsTheWorkingFolderFileOrAnswersZeros) {
  testing::ScopedTmpdir tmp;
  EXPECT_EQ(as_json(get_traffic()), R"({"bytes_up":0,"bytes_down":0})");
  EXPECT_FALSE(std::filesystem::exists(tmp.work())) << "the folder is not created";

  tmp.make_work();
  auto write = [&](const char* text) {
    std::ofstream(tmp.work() / "zrk_traffic.json", std::ios::binary) << text;
  };
  write(R"({"bytes_down":4096,"bytes_up":1024})");
  EXPECT_EQ(as_json(get_traffic()), R"({"bytes_up":1024,"bytes_down":4096})");
  // Figures in a folder others could write are not believed.
  std::filesystem::permissions(tmp.work(), std::filesystem::perms::all);
  EXPECT_EQ(as_json(get_traffic()), R"({"bytes_up":0,"bytes_down":0})");
  std::filesystem::permissions(tmp.work(), std::filesystem::perms::owner_all);
  // A negative counter makes the whole file unusable, so both counters come back as zero, not just
  // bytes_down.
  write(R"({"bytes_up":1024,"bytes_down":-1})");
  EXPECT_EQ(as_json(get_traffic()), R"({"bytes_up":0,"bytes_down":0})");
}

// Clearing the logs twice succeeds both times and leaves the connected flag alone.
TEST(ConnectionCommands, ReportTheRecord) {
  vpn_manager::VpnManager vpn;
  EXPECT_EQ(as_json(get_vpn_status(vpn)),
            R"({"connected":false,"server":null,"protocol":"proxy-client","bytes_up":0,)"
            R"("bytes_down":0,"connected_since":null})");
  EXPECT_EQ(get_logs(vpn).dump(), R"({"logs":[]})");

  vpn.set_connected(true);
  vpn.set_server("198.51.100.7");
  vpn.add_log("VPN подключён к 198.51.100.7");
  EXPECT_EQ(as_json(get_vpn_status(vpn)),
            R"({"connected":true,"server":"198.51.100.7","protocol":"proxy-client","bytes_up":0,)"
            R"("bytes_down":0,"connected_since":null})");
  EXPECT_EQ(get_logs(vpn).dump(), R"({"logs":["VPN подключён к 198.51.100.7"]})");

  EXPECT_EQ(clear_logs(vpn).dump(), R"({"message":"Логи очищены","success":true})");
  EXPECT_EQ(get_logs(vpn).dump(), R"({"logs":[]})");
  EXPECT_EQ(clear_logs(vpn).dump(), R"({"message":"Логи очищены","success":true})");
  EXPECT_TRUE(vpn.is_connected());
}

// The first call, before connecting, stays at zero; three connected calls reach 3072 and 6144,
// matching 1024 up and 2048 down per call.
TEST(ConnectionCommands, TrafficStatsGrowOnlyWhileConnected) {
  vpn_manager::VpnManager vpn;
  EXPECT_EQ(get_traffic_stats(vpn), (TrafficStats{0, 0}));
  vpn.set_connected(true);
  (void)get_traffic_stats(vpn);
  (void)get_traffic_stats(vpn);
  EXPECT_EQ(get_traffic_stats(vpn), (TrafficStats{3072, 6144}));
  vpn.set_connected(false);
  // A call while disconnected adds nothing, and the totals stay readable afterwards.
  EXPECT_EQ(get_traffic_stats(vpn), (TrafficStats{3072, 6144}));
  EXPECT_EQ(get_vpn_status(vpn).bytes_down, 6144u) << "the counters survive a stop";
}

// The server list is fixed and built from the default remote host setting, so two calls answer the
// same text.
TEST(ServerCommands, AnswerFixedValues) {
  std::string expected = std::string(R"([{"name":"Основной","host":")") +
                         std::string(settings::k_default_remote_host) +
                         R"(","port":8888,"location":"RU","ping":null}])";
  EXPECT_EQ(as_json(get_available_servers()), expected);
  EXPECT_EQ(as_json(get_available_servers()), expected);

  testing::LogCapture logs;
  // Any host, empty or unresolvable, gets a fixed 50 ms and success.
  EXPECT_EQ(ping_server("").dump(), R"({"host":"","ping_ms":50,"success":true})");
  EXPECT_EQ(ping_server("no such host!").dump(),
            R"({"host":"no such host!","ping_ms":50,"success":true})");
  auto lines = logs.lines();
  // One info line per ping; the second line belongs to the second host.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "tenvar_win::commands info Pinging server: no such host!");
}

}  // namespace
}  // namespace tenvar::commands
