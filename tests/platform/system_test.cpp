/*
 * Checks the platform layer's system queries against the running system: the host name, the path a
 * process runs from as a child started from a renamed copy reports it, the order of program
 * lookup, thread stack sizes and the text of system error codes. Each test stands alone and uses
 * the support helpers for children, scratch folders and the current folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/executable_path.hpp"
#include "platform/host_name.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "support.hpp"

namespace tenvar::platform {
namespace {

namespace fs = std::filesystem;
using namespace platform_testing;

TEST(PlatformSystem, HostNameIsPresentAndWellFormed) {
  const auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(is_valid_utf8(*name));
  // The string is built with length 5 so the NUL is among the searched characters; a plain literal
  // would end at it.
  EXPECT_EQ(name->find_first_of(std::string(" \t\r\n\0", 5)), std::string::npos);
}

TEST(PlatformSystem, ExecutablePathNamesTheFileTheProcessRunsFrom) {
  ScratchFolder folder;
  // The copy runs under a new name in a scratch folder, so a right answer must name this copy, not
  // the built child.
  const fs::path copy = copy_child_as(folder.path() / "proxy-client.exe");
  auto options = child_running({"exe"});
  options.program = copy;
  auto child = spawn(std::move(options));
  ASSERT_TRUE(child) << child.error();
  auto captured = child->wait_with_output();
  ASSERT_TRUE(captured) << captured.error();
  const fs::path seen = utf8_path(captured->out);
  EXPECT_TRUE(seen.is_absolute()) << captured->out;
  EXPECT_TRUE(fs::equivalent(seen, copy)) << captured->out;
  // Beyond naming the same file, the reported path must equal the canonical one, with no links or
  // relative parts left.
  EXPECT_EQ(seen, fs::canonical(copy));
}

TEST(PlatformSystem, ProgramLookupSearchesBesideTheExecutableThenTheSystem) {
  // A system tool, with the system's program suffix added.
  const auto tool = find_program(k_system_tools[0]);
  ASSERT_TRUE(tool);
  EXPECT_TRUE(
      fs::equivalent(*tool, system_folder() / (k_system_tools[0] + std::string(k_program_suffix))));

  // The executable's folder comes first, also before the system folder.
  const auto beside = beside_test(k_system_tools[1]);
  copy_child_as(beside);
  const auto found = find_program(k_system_tools[1]);
  // The copy is removed before the assertions, so a failed ASSERT does not leave it beside the
  // test executable.
  fs::remove(beside);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->parent_path() == beside.parent_path()) << found->string();

  // The current folder is never searched.
  ScratchFolder folder;
  copy_child_as(folder.path() / ("tenvar-only-here" + std::string(k_program_suffix)));
  {
    // The block ends this guard before the scratch folder is removed, so the process does not sit
    // inside a folder being deleted.
    CurrentFolder inside(folder.path());
    EXPECT_FALSE(find_program("tenvar-only-here"));
  }

  // An empty name, names with a separator or drive prefix on either system's syntax, and an absent
  // name must all find nothing.
  for (const char* name :
       {"", "..\\reg", "C:reg", "system32/reg", "../sh", "usr/bin/sh", "no-such-program"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(find_program(name));
  }
}

TEST(PlatformSystem, ThreadsGetTheStackThatWasAsked) {
  // 8 << 20 is 8,388,608 bytes (8 MiB), and 16 << 20 is 16 MiB.
  for (const std::size_t size : {std::size_t{8} << 20, std::size_t{16} << 20}) {
    SCOPED_TRACE(size);
    std::size_t got = 0;
    bool ran = false;
    ASSERT_TRUE(run_on_thread_and_join("tenvar-context", size, [&] {
      got = current_stack_size();
      ran = true;
    }));
    EXPECT_TRUE(ran);
    // At least, not equal, since the system may round the stack up.
    EXPECT_GE(got, size);
  }
}

TEST(PlatformSystem, ErrorTextCarriesTheSystemMessageAndNumber) {
  const std::string text = os_error_text(errors::not_found);
  // errors::not_found shows as number 2 in the suffix, and the text before it must be a real
  // message, not the suffix alone or an unknown-error text.
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size());
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_FALSE(text.starts_with("Unknown error"));
  // Setting the thread's last error first checks that last_os_error_text reads that same code.
  set_last_error(errors::access_denied);
  EXPECT_EQ(last_os_error_text(), os_error_text(errors::access_denied));
}

}  // namespace
}  // namespace tenvar::platform
