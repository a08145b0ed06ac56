// Kx.exe's command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_options.hpp"

namespace tenvar::companion {
namespace {

Result<KxOptions> parse(std::vector<const char*> args) { return parse_kx_options(args); }

TEST(KxOptions, ReadsTheEngineCommandLine) {
  auto all = parse({"-sub", "ss://x", "-hwid", "h", "-device", "d e", "-name", "srv", "-limit",
                    "-5", "-listen", "0.0.0.0", "-port", "1080"});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->sub, "ss://x");
  EXPECT_EQ(all->hwid, "h");
  EXPECT_EQ(all->device, "d e");
  EXPECT_EQ(all->name, "srv");
  EXPECT_EQ(all->limit_mb, -5);
  EXPECT_EQ(all->listen, "0.0.0.0");
  EXPECT_EQ(all->port, 1080);

  // What start_zrk_engine passes when every text is empty and the port is 0.
  auto bare = parse({"-limit", "0"});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->limit_mb, 0);
  EXPECT_EQ(bare->listen, "127.0.0.1");
  EXPECT_EQ(bare->port, 10808);
}

TEST(KxOptions, RefusesWhatItCannotRead) {
  struct Case {
    std::vector<const char*> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"-port"}, "-port has no value"},     {{"-port", "65536"}, "-port \"65536\""},
      {{"-port", "-1"}, "-port \"-1\""},     {{"-limit", ""}, "-limit \"\""},
      {{"-limit", "12x"}, "-limit \"12x\""}, {{"sub", "x"}, "unknown option sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto options = parse(c.args);
    ASSERT_FALSE(options);
    EXPECT_NE(options.error().find(c.reason), std::string::npos) << options.error();
  }
}

// A limit too large to count in bytes is the largest limit there is, not a
// wrapped-around small one that would end the engine at once.
TEST(KxOptions, HugeLimitsAreClampedNotWrapped) {
  constexpr std::int64_t k_largest = INT64_MAX / (1024 * 1024);
  const struct {
    const char* text;
    std::int64_t limit;
  } cases[] = {{"9223372036854775807", k_largest},
               {"99999999999999999999", k_largest},
               {"8796093022207", 8796093022207},
               {"-99999999999999999999", INT64_MIN},
               {"-5", -5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto options = parse({"-limit", c.text});
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->limit_mb, c.limit);
    EXPECT_GT(
        static_cast<std::uint64_t>(std::max<std::int64_t>(options->limit_mb, 1)) * 1024u * 1024u,
        0u);
  }
}

// Scrubbing follows the parser's pairs: a value that reads like an option (a
// device named "-sub") is no option, and the secret after it still goes.
TEST(KxOptions, ScrubsTheSecretsTheParserRead) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> scrubbed;
  } cases[] = {
      {{"Kx.exe", "-sub", "ss://x", "-hwid", "h", "-port", "1"},
       {"Kx.exe", "-sub", "", "-hwid", "", "-port", "1"}},
      {{"Kx.exe", "-name", "-sub", "-sub", "secret", "-hwid", "h"},
       {"Kx.exe", "-name", "-sub", "-sub", "", "-hwid", ""}},
      {{"Kx.exe", "-device", "-hwid", "-port", "1"}, {"Kx.exe", "-device", "-hwid", "-port", "1"}},
      {{"Kx.exe", "-sub"}, {"Kx.exe", "-sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : c.args.back());
    std::vector<std::string> memory = c.args;
    std::vector<char*> argv;
    for (auto& arg : memory) argv.push_back(arg.data());
    scrub_kx_secrets(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> now(argv.begin(), argv.end());
    EXPECT_EQ(now, c.scrubbed);
  }
}

}  // namespace
}  // namespace tenvar::companion
