/*
 * Checks how the analytics layer reads and writes its JSON records on disk: the context file
 * holding an app id and a session id, and the pending-session record. Most cases plant a file in a
 * fresh temporary roaming folder, call load_analytics, and read the loaded context back through
 * with_state, which runs the callback on the shared state. A context is accepted only as an object
 * with both keys or as a two-element array. Anything else leaves an empty context and the file
 * untouched. The context command writes compact JSON, folders that others could write or that
 * another owner holds are skipped, and the roaming folder comes from XDG_DATA_HOME, then HOME.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "analytics/ctx.hpp"
#include "analytics/pending_session.hpp"
#include "platform/data_dir.hpp"
#include "platform/text.hpp"
#include "support/analytics_harness.hpp"

namespace {

using tenvar::analytics::AnalyticsState;
using tenvar::analytics::Ctx;
using tenvar::analytics::PendingSession;

// Reads the whole file as raw bytes, so a file that cannot be opened compares as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates any missing parent folders first, since each case starts from a bare temporary folder
// that has no app data folder yet.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One load case holds the exact bytes planted in the file and the context expected afterwards; an
// empty Ctx{} marks a file that must be rejected.
struct CtxCase {
  const char* name;
  std::string stored;
  Ctx loaded;
};

TEST(AnalyticsContextFile, LoadsStrictlyAndLeavesTheFileAlone) {
  const CtxCase cases[] = {
      {"both keys", R"({"app_id":"x","sid":"y"})", {"x", "y"}},
      {"extra key ignored", R"({"sid":"y","extra":[1],"app_id":"x"})", {"x", "y"}},
      {"array of two", R"(["x","y"])", {"x", "y"}},
      {"missing sid", R"({"app_id":"x"})", {}},
      {"invalid json", R"({"app_id":"x","sid":)", {}},
      {"repeated key", R"({"app_id":"x","sid":"y","sid":"z"})", {}},
      {"number not text", R"({"app_id":"x","sid":5})", {}},
      {"array of three", R"(["x","y","z"])", {}},
      {"not utf-8", "{\"app_id\":\"\xff\",\"sid\":\"y\"}", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"app_id\":\"x\",\"sid\":\"y\"}", {}},
  };
  for (const auto& c : cases) {
    tenvar::testing::ScopedTmpdir tmp;
    // load_analytics is given only the roaming root and finds the context file in the
    // com.tenvar.vpn.windows subfolder under it.
    auto dir = tmp.path() / "roaming" / "com.tenvar.vpn.windows";
    write_file(dir / "tv_analytics_ctx.json", c.stored);
    tenvar::analytics::AnalyticsOptions options;
    options.roaming_dir = tmp.path() / "roaming";
    auto analytics = tenvar::analytics::load_analytics(options);
    // Seeded with non-empty values, so a passing case shows that the callback ran and overwrote
    // them, both for accepted files and for rejected ones.
    Ctx loaded{"unread", "unread"};
    analytics->with_state([&](AnalyticsState& state) { loaded = state.ctx; });
    EXPECT_EQ(loaded, c.loaded) << c.name;
    // The bytes must be unchanged even for a rejected file, for example one with a repeated key or
    // a byte-order mark.
    EXPECT_EQ(read_file(dir / "tv_analytics_ctx.json"), c.stored) << c.name << ": rewritten";
  }
}

TEST(AnalyticsContextFile, CommandStoresTheContextWithTheDefaultAppIdFilledIn) {
  tenvar::testing::AnalyticsHarness h;
  // An empty app id is replaced by the fixed id shown before storing, and the command answers
  // success; the file is compact, with app_id written before sid.
  EXPECT_EQ(tenvar::analytics::set_analytics_ctx("", "abc", *h.analytics),
            nlohmann::json({{"success", true}}));
  EXPECT_EQ(read_file(h.data_dir() / "tv_analytics_ctx.json"),
            R"({"app_id":"a61c0b4e29d8f375","sid":"abc"})");

  // An empty sid, unlike an empty app id, is stored as given.
  tenvar::analytics::set_analytics_ctx("app7", "", *h.analytics);
  EXPECT_EQ(read_file(h.data_dir() / "tv_analytics_ctx.json"), R"({"app_id":"app7","sid":""})");

  // The next run starts from what the page stored last.
  auto reloaded = tenvar::analytics::load_analytics(h.options(std::chrono::seconds(1200)));
  Ctx loaded;
  reloaded->with_state([&](AnalyticsState& state) { loaded = state.ctx; });
  EXPECT_EQ(loaded, (Ctx{"app7", ""}));
}

TEST(AnalyticsContextFile, WithoutARoamingFolderTheUsersOwnTemporaryFolderHoldsTheFiles) {
  tenvar::testing::ScopedTmpdir tmp;
  auto analytics = tenvar::analytics::load_analytics({});
  // With empty options there is no roaming folder, so the data folder is the scoped temporary
  // folder's work path, and the file sits there directly with no app subfolder.
  EXPECT_EQ(analytics->data_dir(), tmp.work());
  tenvar::analytics::set_analytics_ctx("a", "b", *analytics);
  EXPECT_EQ(read_file(tmp.work() / "tv_analytics_ctx.json"), R"({"app_id":"a","sid":"b"})");
}

// Records another user could read or plant are never used; a folder of the
// user's own that earlier versions left readable is narrowed and kept.
TEST(AnalyticsContextFile, ADataFolderOthersCouldWriteIsNotUsed) {
  namespace fs = std::filesystem;
  // Each case sets the data folder's mode and owner before loading; used says whether the planted
  // context is read and later overwritten.
  const struct {
    const char* name;
    fs::perms mode;
    bool foreign_owner;
    bool used;
  } cases[] = {{"readable by others, ours",
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec,
                false, true},
               {"writable by everyone", fs::perms::all, false, false},
               {"another user's", fs::perms::owner_all, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tenvar::testing::ScopedTmpdir tmp;
    const auto dir = tmp.path() / "roaming" / "com.tenvar.vpn.windows";
    write_file(dir / "tv_analytics_ctx.json", R"({"app_id":"planted","sid":"planted"})");
    // The mode is set on the folder, not the file: 0755 in the first case, 0777 in the second,
    // 0700 in the third.
    fs::permissions(dir, c.mode);
    if (c.foreign_owner) {
      // Gives the folder a different owner id; the assertion ends the case if the process may not
      // change ownership.
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    tenvar::analytics::AnalyticsOptions options;
    options.roaming_dir = tmp.path() / "roaming";
    auto analytics = tenvar::analytics::load_analytics(options);
    Ctx loaded{"unread", "unread"};
    analytics->with_state([&](AnalyticsState& state) { loaded = state.ctx; });
    const Ctx expected = c.used ? Ctx{"planted", "planted"} : Ctx{};
    EXPECT_EQ(loaded, expected) << "the stored context";
    // A folder that is not used is also never written, so the planted record survives the context
    // command.
    tenvar::analytics::set_analytics_ctx("a", "b", *analytics);
    EXPECT_EQ(read_file(dir / "tv_analytics_ctx.json"),
              c.used ? R"({"app_id":"a","sid":"b"})" : R"({"app_id":"planted","sid":"planted"})");
    if (c.used) {
      EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    }
  }
}

TEST(AnalyticsContextFile, RoamingFolderFollowsTheDataHomeRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> expected;
  };
  // An absolute XDG_DATA_HOME is used as is, and a relative one is ignored in favour of
  // HOME/.local/share. With neither variable set, or both empty, there is no roaming folder.
  const Case cases[] = {
      {"/data/x", "/home/u", "/data/x"},
      {"relative/x", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
  };
  // Saving with keep and restoring with put means a variable that was absent is unset again rather
  // than left as an empty string.
  auto keep = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto put = [](const char* name, const std::optional<std::string>& v) {
    v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
  };
  const auto old_xdg = keep("XDG_DATA_HOME");
  const auto old_home = keep("HOME");
  // EXPECT rather than ASSERT inside the loop lets every case run, so the environment is always
  // restored below.
  for (const auto& c : cases) {
    put("XDG_DATA_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    put("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EXPECT_EQ(tenvar::platform::roaming_data_dir(), c.expected)
        << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
  put("XDG_DATA_HOME", old_xdg);
  put("HOME", old_home);
}

TEST(AnalyticsSessionFile, WritesFieldsInOrderAndReadsStrictly) {
  // The values test the ends of the int64 range: a negative start and a last_alive at INT64_MAX
  // must round-trip, and the text fixes the field order.
  const PendingSession s{"app", "sid", "h", "vpn", "app", -5, 9223372036854775807};
  const std::string text = tenvar::analytics::pending_session_text(s);
  EXPECT_EQ(text, R"({"app_id":"app","sid":"sid","server":"h","proto":"vpn","source":"app",)"
                  R"("start_unix":-5,"last_alive":9223372036854775807})");
  EXPECT_EQ(tenvar::analytics::parse_pending_session(text), s);

  const PendingSession base{"a", "s", "h", "p", "app", 1000, 2200};
  struct Case {
    const char* name;
    std::string text;
    std::optional<PendingSession> parsed;
  };
  // Rejections: the missing key is source, 1000.5 and "1000" are not integers, 9223372036854775808
  // is one past INT64_MAX, and the array form needs all seven elements.
  const Case cases[] = {
      {"keys in any order, extra ignored",
       R"({"last_alive":2200,"x":0,"sid":"s","app_id":"a","server":"h","proto":"p",)"
       R"("source":"app","start_unix":1000})",
       base},
      {"array form", R"(["a","s","h","p","app",1000,2200])", base},
      {"missing key",
       R"({"app_id":"a","sid":"s","server":"h","proto":"p","start_unix":1000,)"
       R"("last_alive":2200})",
       std::nullopt},
      {"repeated key",
       R"({"app_id":"a","app_id":"a","sid":"s","server":"h","proto":"p",)"
       R"("source":"app","start_unix":1000,"last_alive":2200})",
       std::nullopt},
      {"fractional time", R"(["a","s","h","p","app",1000.5,2200])", std::nullopt},
      {"time as text", R"(["a","s","h","p","app","1000",2200])", std::nullopt},
      {"time past 64 bits", R"(["a","s","h","p","app",9223372036854775808,2200])", std::nullopt},
      {"short array", R"(["a","s","h","p","app",1000])", std::nullopt},
      {"not json", "{", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tenvar::analytics::parse_pending_session(c.text), c.parsed) << c.name;
}

}  // namespace
