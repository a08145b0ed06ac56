/*
 * Tests run_command, which decodes a call's arguments with Arg and State descriptors in order,
 * runs the body only when all of them succeed, and serialises its result; also Managed's
 * type-keyed store. The RunCommand fixture builds a CallContext named demo_cmd on the main window
 * around a FakeApp, so every error text starts with that name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "shell/command.hpp"

namespace tenvar::shell {
namespace {

using nlohmann::json;

class FakeApp final : public AppHandle {
 public:
  Managed& managed() override { return managed_; }
  Runtime& runtime() override { return runtime_; }

 private:
  Managed managed_;
  Runtime runtime_;
};

struct Counter {
  std::atomic<int> calls{0};
};

struct Point {
  int x = 0;
  int y = 0;
};
// Writes y before x, so the record test below shows results keep this order rather than being
// sorted.
void to_json(nlohmann::ordered_json& out, const Point& p) {
  out = nlohmann::ordered_json{{"y", p.y}, {"x", p.x}};
}

class RunCommand : public ::testing::Test {
 protected:
  // params are the descriptors, given in the same order as the body's parameters.
  InvokeResponse call(const char* args_text, auto body, const auto&... params) {
    json args = json::parse(args_text);
    WindowRef window{"main"};
    CallContext context{"demo_cmd", args, app, window};
    return run_command(context, body, params...);
  }

  FakeApp app;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

// a and b are both wrong, but only a is reported because decoding stops at the first refusal; keys
// without a descriptor, like extra, are ignored.
TEST_F(RunCommand, DecodesInOrderAndStopsAtTheFirstBadArgument) {
  // Registers the counter so State<Counter> can find it; without this the call is refused, as the
  // test after the next one shows.
  app.managed().manage(counter);
  auto body = [&](const std::string&, std::uint16_t, Counter& c) {
    ++c.calls;
    return json{{"done", true}};
  };
  const Arg<std::string> a{"a"};
  const Arg<std::uint16_t> b{"b"};
  const State<Counter> s{"counter"};

  auto both_bad = call(R"({"a": 1, "b": "x"})", body, a, b, s);
  EXPECT_FALSE(both_bad.ok);
  EXPECT_EQ(both_bad.body,
            "command demo_cmd: argument `a`: invalid type: integer `1`, expected a string");

  auto missing = call(R"({"a": "x"})", body, a, b, s);
  EXPECT_EQ(missing.body, "command demo_cmd: argument `b`: missing required key");
  EXPECT_EQ(counter->calls, 0) << "the body must not run when an argument is refused";

  auto fine = call(R"({"a": "x", "b": 7, "extra": [1]})", body, a, b, s);
  EXPECT_TRUE(fine.ok);
  EXPECT_EQ(fine.body, R"({"done":true})");
  EXPECT_EQ(counter->calls, 1);
}

// A missing key and an explicit null both become an empty optional, while a value of the wrong
// type is still refused.
TEST_F(RunCommand, OptionalArgumentsMayBeMissingOrNull) {
  std::optional<std::string> seen = "unset";
  auto body = [&](std::optional<std::string> v) {
    seen = v;
    return json::object();
  };
  const Arg<std::optional<std::string>> opt{"body"};
  EXPECT_TRUE(call("{}", body, opt).ok);
  EXPECT_FALSE(seen.has_value());
  seen = "unset";
  EXPECT_TRUE(call(R"({"body": null})", body, opt).ok);
  EXPECT_FALSE(seen.has_value());
  EXPECT_TRUE(call(R"({"body": "x"})", body, opt).ok);
  EXPECT_EQ(seen, "x");
  EXPECT_FALSE(call(R"({"body": 2})", body, opt).ok);
}

TEST_F(RunCommand, UnregisteredStateRefusesTheCall) {
  auto body = [](Counter&) { return json::object(); };
  auto r = call("{}", body, State<Counter>{"counter"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "command demo_cmd: argument `counter`: state is not managed");
}

// A json object comes out with sorted keys, a record in the order its to_json writes, and a failed
// Result as the bare message.
TEST_F(RunCommand, SerialisesSmallObjectsSortedAndRecordsInFieldOrder) {
  auto small = call("{}", [] { return json{{"success", true}, {"message", "м"}}; });
  EXPECT_EQ(small.body, R"({"message":"м","success":true})");

  auto record = call("{}", [] { return Point{1, 2}; });
  EXPECT_EQ(record.body, R"({"y":2,"x":1})");

  auto failed = call("{}", []() -> Result<Point> { return fail("Ошибка: текст"); });
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.body, "Ошибка: текст");
}

// The invalid 0xff byte is replaced by the UTF-8 replacement character instead of failing the
// call.
TEST_F(RunCommand, BrokenUtf8InResultsIsReplacedNotThrown) {
  auto r = call("{}", [] { return json{{"line", std::string("ok\xff")}}; });
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "{\"line\":\"ok\xEF\xBF\xBD\"}");
}

// A second value of the same type is refused and the first stays; a type never managed yields
// nullptr.
TEST(Managed, KeepsTheFirstValueOfAType) {
  Managed managed;
  auto first = std::make_shared<Counter>();
  EXPECT_TRUE(managed.manage(first));
  EXPECT_FALSE(managed.manage(std::make_shared<Counter>()));
  EXPECT_EQ(managed.get<Counter>(), first);
  EXPECT_EQ(managed.get<Point>(), nullptr);
}

}  // namespace
}  // namespace tenvar::shell
