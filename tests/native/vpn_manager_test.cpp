/*
 * Exercises VpnManager, which keeps the connection flag, current server, traffic totals and a
 * bounded log in one record that copies of a manager share. The tests cover construction, that
 * sharing, clearing only the log, wrapping counters, concurrent writers and the log's bound.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::vpn_manager {
namespace {

TEST(VpnManager, StartsEmpty) {
  VpnManager vpn;
  EXPECT_FALSE(vpn.is_connected());
  EXPECT_FALSE(vpn.current_server().has_value());
  EXPECT_TRUE(vpn.log_lines().empty());
  auto totals = vpn.traffic_totals();
  EXPECT_EQ(totals.up, 0u);
  EXPECT_EQ(totals.down, 0u);
}

// The copy is made before any write, yet writes through it show through the original, so both
// refer to one record.
TEST(VpnManager, CopiesShareOneRecord) {
  VpnManager vpn;
  VpnManager copy = vpn;
  copy.set_connected(true);
  copy.set_server("10.0.0.1");
  copy.add_log("VPN подключён к 10.0.0.1");
  EXPECT_TRUE(vpn.is_connected());
  EXPECT_EQ(vpn.current_server(), "10.0.0.1");
  EXPECT_EQ(vpn.log_lines(), std::vector<std::string>{"VPN подключён к 10.0.0.1"});
}

TEST(VpnManager, ClearingTheLogLeavesEverythingElse) {
  VpnManager vpn;
  vpn.set_connected(true);
  vpn.set_server("a");
  vpn.add_traffic(5, 7);
  vpn.add_log("one");
  vpn.add_log("  two  ");
  EXPECT_EQ(vpn.log_lines(), (std::vector<std::string>{"one", "  two  "}));
  vpn.clear_log_lines();
  EXPECT_TRUE(vpn.log_lines().empty());
  EXPECT_TRUE(vpn.is_connected());
  EXPECT_EQ(vpn.current_server(), "a");
  EXPECT_EQ(vpn.traffic_totals().up, 5u);
  EXPECT_EQ(vpn.traffic_totals().down, 7u);
}

// Totals add modulo 2^64: max + 3 gives 2 and (max - 1) + 3 gives 1, with no error and no
// clamping.
TEST(VpnManager, CountersWrapAroundInsteadOfFailing) {
  VpnManager vpn;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  vpn.add_traffic(max, max - 1);
  vpn.add_traffic(3, 3);
  EXPECT_EQ(vpn.traffic_totals().up, 2u);
  EXPECT_EQ(vpn.traffic_totals().down, 1u);
}

// Eight threads times 120 passes must come to exactly 960 up, 1920 down and 960 log lines.
TEST(VpnManager, ConcurrentWritersLoseNothing) {
  VpnManager vpn;
  constexpr int k_threads = 8;
  constexpr int k_per_thread = 120;  // all lines fit the log's bound
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&vpn, t] {
      for (int i = 0; i < k_per_thread; ++i) {
        vpn.add_traffic(1, 2);
        vpn.add_log(std::to_string(t) + ":" + std::to_string(i));
        vpn.set_server("host-" + std::to_string(t));
        // With i below 120 this read happens only on each thread's first pass.
        if (i % 200 == 0) (void)vpn.log_lines().size();  // a reader amid the writers
        (void)vpn.current_server();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto totals = vpn.traffic_totals();
  EXPECT_EQ(totals.up, std::uint64_t{k_threads} * k_per_thread);
  EXPECT_EQ(totals.down, 2 * std::uint64_t{k_threads} * k_per_thread);
  auto lines = vpn.log_lines();
  ASSERT_EQ(lines.size(), std::size_t{k_threads} * k_per_thread);
  // Each writer's lines keep their own order.
  std::vector<int> next(k_threads, 0);
  // Lines are "t:i" and next[t] is the index expected next from thread t, so threads may
  // interleave but each one's own lines must stay in order.
  for (const auto& line : lines) {
    int t = std::stoi(line.substr(0, line.find(':')));
    int i = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
  }
  EXPECT_TRUE(vpn.current_server()->starts_with("host-"));
}

TEST(VpnManager, TheLogKeepsTheLatestLinesUpToItsBound) {
  VpnManager vpn;
  const std::size_t total = k_max_log_lines + 500;
  for (std::size_t i = 0; i < total; ++i) vpn.add_log("line " + std::to_string(i));
  auto lines = vpn.log_lines();
  ASSERT_EQ(lines.size(), k_max_log_lines);
  EXPECT_EQ(lines.front(), "line 500");
  EXPECT_EQ(lines.back(), "line " + std::to_string(total - 1));
  vpn.clear_log_lines();
  vpn.add_log("again");
  EXPECT_EQ(vpn.log_lines(), std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace tenvar::vpn_manager
