/*
 * Tests the shell bridge: parse_ipc_message accepts only an object with exactly id, cmd and args
 * and limits nesting depth, route_call sends each invocation to the dispatcher or refuses it, and
 * builtin_command recognises the plugin prefix. Recorder stands in for the responder so a test can
 * count how many answers a call produced.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/bridge.hpp"

namespace tenvar::shell {
namespace {

using nlohmann::json;

// Every error case below is checked by substring, so the message may add context as long as it
// names the offending key or the wrong shape.
TEST(IpcMessage, AcceptsExactlyIdCmdAndArgs) {
  auto ok = parse_ipc_message(R"({"id":7,"cmd":"get_logs","args":{"a":1}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->id, 7u);
  EXPECT_EQ(ok->cmd, "get_logs");
  EXPECT_EQ(ok->args, (json{{"a", 1}}));

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"", "expected a JSON object"},
           Case{"[1]", "expected a JSON object"},
           Case{R"({"id":1,"cmd":"x","args":{},"extra":0})", "unknown key `extra`"},
           Case{R"({"cmd":"x","args":{}})", "`id`"},
           Case{R"({"id":-1,"cmd":"x","args":{}})", "`id`"},
           Case{R"({"id":"1","cmd":"x","args":{}})", "`id`"},
           Case{R"({"id":1,"cmd":5,"args":{}})", "`cmd`"},
           Case{R"({"id":1,"cmd":"x"})", "`args`"},
           Case{R"({"id":1,"cmd":"x","args":null})", "`args`"},
           Case{R"({"id":1,"cmd":"x","args":[]})", "`args`"},
       }) {
    auto parsed = parse_ipc_message(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << ": " << parsed.error();
  }
}

// The responder captures this, so the Recorder must outlive every call it is handed to.
struct Recorder {
  std::vector<InvokeResponse> answers;
  Responder responder() {
    return [this](InvokeResponse r) { answers.push_back(std::move(r)); };
  }
};

class NoLoopApp final : public AppHandle {
 public:
  Managed& managed() override { return managed_; }
  Runtime& runtime() override { return runtime_; }

 private:
  Managed managed_;
  Runtime runtime_;
};

TEST(IpcMessage, RefusesNestingDeeperThanAnyCommandNeeds) {
  // Builds args.v as depth nested arrays; the outer message and args objects add two more levels.
  auto nested = [](std::size_t depth) {
    return R"({"id":1,"cmd":"c","args":{"v":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}}";
  };
  auto deep = parse_ipc_message(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "invalid IPC message: nested deeper than 64 levels");
  // With the two objects, k_max_json_depth - 1 arrays is one level past the limit and is refused,
  // while k_max_json_depth - 2 reaches it exactly and is accepted.
  EXPECT_FALSE(parse_ipc_message(nested(k_max_json_depth - 1)));  // one past, with the two objects
  EXPECT_TRUE(parse_ipc_message(nested(k_max_json_depth - 2)));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(parse_ipc_message(R"({"id":1,"cmd":"c","args":{"v":")" + std::string(1000, '[') +
                                R"(\"{{{"}})"));
  // The depth counts unclosed openers and must be strictly deeper than the limit: 65 fails a limit
  // of 64, 64 passes.
  EXPECT_TRUE(nests_deeper_than(std::string(65, '{'), 64));
  EXPECT_FALSE(nests_deeper_than(std::string(64, '{'), 64));
}

// Each call gets exactly one answer. Unknown commands and bodies that are not JSON come back as
// failures after dispatch, while plugin: commands are answered before dispatch, refused without a
// grant and not found with one.
TEST(RouteCall, AnswersEveryCallExactlyOnceByItsKind) {
  NoLoopApp app;
  std::vector<std::string> dispatched;
  Dispatcher dispatch = [&](AppHandle&, Invocation& call) {
    dispatched.push_back(call.command);
    if (call.command == "known")
      call.respond(InvokeResponse::success(R"({"x":1})"));
    else if (call.command == "script")
      call.respond(InvokeResponse::success("alert(1)"));
    else if (call.command == "fails")
      call.respond(InvokeResponse::failure("Ошибка"));
    else
      return false;
    return true;
  };
  // none has an empty grant table; granted allows window|show only.
  Authority none(builtin_permission_catalogue(), GrantTable{});
  Authority granted(builtin_permission_catalogue(), GrantTable{{"window|show"}, {}, {}, {}});

  struct Case {
    const Authority* authority;
    const char* cmd;
    bool ok;
    std::string body;
    bool reaches_dispatcher;
  };
  for (const Case& c : {
           Case{&none, "known", true, R"({"x":1})", true},
           Case{&none, "fails", false, "Ошибка", true},
           Case{&none, "script", false, "the command answered something that is not JSON", true},
           Case{&none, "unknown", false, command_not_found("unknown"), true},
           Case{&none, "plugin:window|show", false, builtin_refused("plugin:window|show"), false},
           Case{&none, "plugin:event|listen", false, builtin_refused("plugin:event|listen"), false},
           // Granted or not, the shell implements no built-in.
           Case{&granted, "plugin:window|show", false, command_not_found("plugin:window|show"),
                false},
       }) {
    dispatched.clear();
    Recorder recorder;
    route_call(*c.authority, app, dispatch,
               Invocation{c.cmd, json::object(), {"main"}, recorder.responder()});
    ASSERT_EQ(recorder.answers.size(), 1u) << c.cmd;
    EXPECT_EQ(recorder.answers[0].ok, c.ok) << c.cmd;
    EXPECT_EQ(recorder.answers[0].body, c.body) << c.cmd;
    EXPECT_EQ(!dispatched.empty(), c.reaches_dispatcher) << c.cmd;
  }
}

// The prefix is matched case-sensitively, and what follows it is returned as the built-in's name.
TEST(BuiltinCommand, IsRecognisedOnlyByItsPrefix) {
  EXPECT_EQ(builtin_command("plugin:window|show"), std::optional<std::string>("window|show"));
  EXPECT_EQ(builtin_command("Plugin:window|show"), std::nullopt);
  EXPECT_EQ(builtin_command("get_logs"), std::nullopt);
}

}  // namespace
}  // namespace tenvar::shell
