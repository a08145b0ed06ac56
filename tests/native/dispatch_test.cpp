/*
 * Checks the command table and dispatch_command. Lookups must match names exactly, and each name
 * is unique and between 8 and 21 characters. Dispatch runs against a headless app whose managed
 * state holds one VpnManager. Known invocations go to asynchronous work that answers through the
 * invocation's responder, which a Collector gathers under a mutex and whose promise resolves once
 * the expected count has arrived. Unknown names are refused at once and the responder stays with
 * the caller.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "main/dispatch_command.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::app {
namespace {

using nlohmann::json;

// A shell handle with no window: dispatch reaches the VPN manager through managed() and runs work
// through runtime().
class HeadlessApp final : public shell::AppHandle {
 public:
  HeadlessApp() { managed_.manage(std::make_shared<vpn_manager::VpnManager>()); }
  shell::Managed& managed() override { return managed_; }
  shell::Runtime& runtime() override { return runtime_; }

 private:
  shell::Managed managed_;
  shell::Runtime runtime_;
};

TEST(CommandNames, MatchExactlyAndNothingElse) {
  for (const Command& command : command_table()) {
    const Command* found = find_command(command.name);
    ASSERT_NE(found, nullptr) << command.name;
    EXPECT_EQ(found->name, command.name);
  }
  // Changed case, surrounding blanks, another separator, a missing or extra letter, a trailing
  // newline and a near neighbour of a real name must all miss.
  for (const char* name : {"Get_logs", "GET_LOGS", "get_logs ", " get_logs", "get-logs", "get_log",
                           "get_logsx", "", "get_logs\n", "ping_serve"}) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
  // An embedded NUL is part of the name, not its end.
  EXPECT_EQ(find_command(std::string_view("get_logs\0", 9)), nullptr);
  // A 300-character name lies well past the longest table name and must miss rather than overrun.
  EXPECT_EQ(find_command(std::string(300, 'a')), nullptr);
}

TEST(CommandNames, AreUniqueAndWithinTheMatchersBounds) {
  std::set<std::string_view> seen;
  for (const Command& command : command_table()) {
    EXPECT_TRUE(seen.insert(command.name).second) << command.name;
    // The test pins every table name to 8 to 21 characters, so a new command outside that range
    // fails here.
    EXPECT_GE(command.name.size(), 8u);
    EXPECT_LE(command.name.size(), 21u);
  }
}

// The responder captures this, so the Collector must outlive every answer. The promise is set
// once, when the count first equals expected, and setting expected before any dispatch keeps that
// comparison meaningful.
struct Collector {
  std::mutex mutex;
  std::vector<shell::InvokeResponse> answers;
  std::promise<void> all_done;
  std::size_t expected = 0;

  shell::Responder responder() {
    return [this](shell::InvokeResponse r) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(r));
      if (answers.size() == expected) all_done.set_value();
    };
  }
};

TEST(DispatchCommand, HandsKnownNamesToTasksAndLeavesUnknownOnesUnanswered) {
  HeadlessApp app;
  Collector collector;
  collector.expected = 1;

  shell::Invocation unknown{"Get_logs", json::object(), {"main"}, collector.responder()};
  // A false return means no work was queued, and the responder is left unmoved so the shell can
  // answer the call itself.
  EXPECT_FALSE(dispatch_command(app, unknown));
  EXPECT_TRUE(static_cast<bool>(unknown.respond)) << "the shell still holds the responder";

  // A number where a string is expected makes the command fail its argument check and answer with
  // an error body naming the command, the argument and the types.
  shell::Invocation ping{"ping_server", json{{"host", 5}}, {"main"}, collector.responder()};
  EXPECT_TRUE(dispatch_command(app, ping));
  ASSERT_EQ(collector.all_done.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  ASSERT_EQ(collector.answers.size(), 1u);
  EXPECT_FALSE(collector.answers[0].ok);
  EXPECT_EQ(collector.answers[0].body,
            "command ping_server: argument `host`: invalid type: integer `5`, expected a string");
}

TEST(DispatchCommand, OverlappingCallsEachGetTheirAnswer) {
  HeadlessApp app;
  Collector collector;
  constexpr std::size_t k_calls = 400;
  collector.expected = k_calls;
  auto done = collector.all_done.get_future();
  // Odd indices call ping_server and even ones get_traffic_stats, each with its own host string,
  // all queued before any answer is awaited.
  for (std::size_t i = 0; i < k_calls; ++i) {
    shell::Invocation call{i % 2 ? "ping_server" : "get_traffic_stats",
                           json{{"host", std::to_string(i)}},
                           {"main"},
                           collector.responder()};
    ASSERT_TRUE(dispatch_command(app, call));
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::set<std::string> hosts;
  for (const auto& answer : collector.answers) {
    ASSERT_TRUE(answer.ok) << answer.body;
    auto value = json::parse(answer.body);
    if (value.contains("host")) hosts.insert(value["host"].get<std::string>());
  }
  // The answers that carry a host must show 200 distinct ones, one per ping_server call, so none
  // was lost, doubled or swapped between overlapping calls.
  EXPECT_EQ(hosts.size(), k_calls / 2);
}

}  // namespace
}  // namespace tenvar::app
