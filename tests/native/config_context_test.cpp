/*
 * Checks that build_app_context turns the compiled-in assets into the expected product, package,
 * window, icon, permission and asset settings, and that build_context_on_thread runs a given entry
 * function once, off the calling thread, on a stack of at least 8 MiB. The entry functions below
 * report what they saw through file-level globals, which the ContextThread fixture resets before
 * each test. A third argument to build_context_on_thread replaces the thread runner, which lets a
 * test make thread creation fail and check that the entry never ran.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "config/app_context.hpp"
#include "config/context_thread.hpp"
#include "platform/thread.hpp"

namespace tenvar::config {
namespace {

TEST(AppContext, CarriesTheCompiledInConfiguration) {
  shell::Context context = build_app_context(AppAssets::compiled_in()).value();

  EXPECT_EQ(context.config.product_name, "Tenvar VPN");
  EXPECT_EQ(context.config.identifier, "com.tenvar.vpn.windows");
  EXPECT_EQ(context.package_info.version, (shell::SemVer{3, 0, 1, "", ""}));
  EXPECT_EQ(context.package_info.package_name, "tenvar-win");
  EXPECT_EQ(context.package_info.description, "Tenvar VPN клиент для Windows");
  EXPECT_EQ(context.config.plugins.dump(), R"({"updater":{"active":false}})");

  ASSERT_EQ(context.config.windows.size(), 1u);
  const shell::WindowConfig& w = context.config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tenvar VPN");
  EXPECT_EQ(w.width, 400);
  EXPECT_EQ(w.height, 700);
  EXPECT_EQ(w.min_width, 400);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ(w.max_width, 500);
  EXPECT_EQ(w.max_height, 800);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.theme, shell::Theme::dark);
  EXPECT_TRUE(w.resizable && w.visible && w.decorations && w.closable && w.focus);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top);
  EXPECT_FALSE(w.x.has_value() || w.user_agent.has_value());

  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 32u);
  // At 4 bytes per RGBA pixel, 4096 bytes over a width of 32 gives 32 rows.
  EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
  EXPECT_FALSE(context.tray_icon.has_value());
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_EQ(context.global_scripts.size(), 1u);
}

TEST(AppContext, GrantsNoBuiltInShellCommand) {
  shell::Context context = build_app_context(AppAssets::compiled_in()).value();
  // The catalogue knows commands but grants none, so each built-in name below must be refused.
  EXPECT_TRUE(context.authority.grants().empty());
  EXPECT_FALSE(context.authority.catalogue().empty());
  for (const char* builtin :
       {"window|close", "event|listen", "path|resolve", "tray|new", "app|version"})
    EXPECT_FALSE(context.authority.allows(builtin)) << builtin;
}

TEST(AppContext, ServesThePageFromItsOwnCopyOfTheTable) {
  shell::Context context = build_app_context(AppAssets::compiled_in()).value();
  ASSERT_NE(context.assets, nullptr);
  auto page = context.assets->get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<html"), std::string::npos);
  // A listed but empty file comes back as an empty string, unlike a missing path, which comes back
  // with no value.
  EXPECT_EQ(context.assets->get("/.gitkeep"), std::string());
  EXPECT_FALSE(context.assets->get("/missing.html").has_value());
}

// What a context entry saw of the thread it ran on.
std::atomic<int> g_entry_calls{0};
std::atomic<std::size_t> g_entry_stack{0};
std::atomic<bool> g_entry_on_caller{false};
std::thread::id g_caller;

// Counts the call, records whether it ran on the test's thread and how large its stack is, then
// builds the context and marks its version so the test can tell this context is the one handed
// back.
Result<shell::Context> recording_entry(AppAssets assets) {
  ++g_entry_calls;
  g_entry_on_caller = std::this_thread::get_id() == g_caller;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  g_entry_stack = size;
  shell::Context context = context_thread_main(assets).value();
  context.config.version = "marked by the entry";
  return context;
}

// The unparsable version makes the build fail, so the test sees how a failed entry is reported.
Result<shell::Context> failing_entry(AppAssets assets) {
  ++g_entry_calls;
  return build_app_context(assets, "not a version");
}

// Fails without calling the function it is given, so the entry count must stay at zero.
Result<void> refusing_runner(const std::string&, std::size_t, std::function<void()>) {
  return fail(std::string("Resource temporarily unavailable (os error 11)"));
}

class ContextThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive each test, so the count starts again here and the caller's id is taken
    // for recording_entry to compare against.
    g_entry_calls = 0;
    g_caller = std::this_thread::get_id();
  }
};

TEST_F(ContextThread, BuildsOnceOnAnEightMebibyteThreadAndHandsBackThatContext) {
  auto context = build_context_on_thread(AppAssets::compiled_in(), &recording_entry);
  ASSERT_TRUE(context);
  EXPECT_EQ(g_entry_calls, 1);
  EXPECT_FALSE(g_entry_on_caller);
  // 8u * 1024 * 1024 is 8,388,608 bytes; the check is at-least, so a larger stack also passes.
  EXPECT_GE(g_entry_stack.load(), 8u * 1024 * 1024);
  EXPECT_EQ(context->config.version, "marked by the entry");
}

TEST_F(ContextThread, AFailedBuildBecomesTheFixedMessage) {
  auto context = build_context_on_thread(AppAssets::compiled_in(), &failing_entry);
  ASSERT_FALSE(context);
  EXPECT_EQ(g_entry_calls, 1);
  EXPECT_EQ(context.error(), "failed to create the generated application context");
}

TEST(AppContext, AVersionThatDoesNotParseIsAnErrorNotAThrow) {
  // Starting from a failure means that, if the call threw, built keeps the "unset" error and the
  // assertion below still fails.
  Result<shell::Context> built = fail("unset");
  EXPECT_NO_THROW(built = build_app_context(AppAssets::compiled_in(), "1.2"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "invalid application version: 1.2");
  // A three-part version builds, so the error above comes from the two-part form.
  EXPECT_TRUE(build_app_context(AppAssets::compiled_in(), "1.2.3"));
}

TEST_F(ContextThread, AThreadThatCannotStartNeverRunsTheBuild) {
  auto context =
      build_context_on_thread(AppAssets::compiled_in(), &recording_entry, &refusing_runner);
  ASSERT_FALSE(context);
  EXPECT_EQ(g_entry_calls, 0);
  EXPECT_EQ(
      context.error(),
      "unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)");
}

TEST_F(ContextThread, TheRealRunnerReportsTheSystemsReason) {
  // A stack no machine can reserve makes thread creation itself fail.
  auto started =
      platform::run_on_thread_and_join("too-big", std::size_t{1} << 62, [] { ++g_entry_calls; });
  ASSERT_FALSE(started);
  // The real runner's message has the same "(os error " form as refusing_runner's, and the
  // function never ran.
  EXPECT_NE(started.error().find("(os error "), std::string::npos) << started.error();
  EXPECT_EQ(g_entry_calls, 0);
}

}  // namespace
}  // namespace tenvar::config
