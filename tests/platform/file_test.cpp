/*
 * Tests the platform file helpers. create_truncated empties a log file, leaves it open for others
 * to read, write and delete, and refuses a link. write_private_file writes a staged file and then
 * gives it the final name, readable by the user alone, replacing a link rather than writing
 * through it. The temp-folder helpers follow the environment and refuse a private folder that is a
 * file, a link, or open to others. The helpers ScratchFolder, CreationMaskCleared and TempFolderAt
 * change state only within their scope.
 */
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"
#include "support.hpp"

namespace tenvar::platform {
namespace {

namespace fs = std::filesystem;
using namespace platform_testing;

TEST(PlatformFile, CreateTruncatedReportsTheSystemsReason) {
  ScratchFolder folder;
  // The parent folder is missing, so the error is the system's path_not_found text.
  auto missing = create_truncated(folder.path() / "no-such-folder" / "proxy.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error_text(errors::path_not_found));
}

TEST(PlatformFile, CreateTruncatedEmptiesTheFileAndSharesIt) {
  ScratchFolder folder;
  const auto path = folder.path() / "proxy_stdout.log";
  std::ofstream(path) << "left over from the last run";
  // Starts as a failure so that the Result exists before the scoped assignment below.
  Result<OwnedHandle> file = fail(std::string("not yet"));
  {
    // Clears the creation mask only within this scope, so the permissions checked come from the
    // code and not from the mask.
    CreationMaskCleared cleared;
    file = create_truncated(path);
  }
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(fs::file_size(path), 0u);
  expect_output_handle(*file);
  const auto fresh = folder.path() / "proxy_stderr.log";
  {
    CreationMaskCleared cleared;
    ASSERT_TRUE(create_truncated(fresh));
  }
  // A new log file is the user's alone even with the mask cleared.
  expect_users_alone(fresh);
  // Others may read and write it meanwhile, and delete it.
  EXPECT_EQ(read_file(path), "");
  { std::ofstream(path, std::ios::app) << "x"; }
  ASSERT_TRUE(write_through(*file, "ab"));
  EXPECT_EQ(read_file(path), "ab");
  // The file can be deleted while the handle is still open.
  EXPECT_TRUE(fs::remove(path));
}

// A link named `name` to a file holding "keep me".
fs::path link_to_kept_file(const ScratchFolder& folder, const char* name) {
  const auto target = folder.path() / "target.txt";
  const auto link = folder.path() / name;
  { std::ofstream(target) << "keep me"; }
  // false creates a link to a file; the folder link below passes true.
  EXPECT_TRUE(make_link(link, target, false));
  return link;
}

TEST(PlatformFile, CreateTruncatedRefusesALinkAndLeavesItsTarget) {
  TENVAR_SKIP_UNLESS(Needs::symbolic_links);
  ScratchFolder folder;
  const auto link = link_to_kept_file(folder, "link.log");
  const auto target = folder.path() / "target.txt";
  auto file = create_truncated(link);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), os_error_text(errors::link_refused));
  EXPECT_EQ(read_file(target), "keep me");
}

TEST(PlatformFile, PrivateFileIsTheUsersAloneAlsoWhenItWasOpen) {
  ScratchFolder folder;
  const auto fresh = folder.path() / "proxy_config.ini";
  const auto existing = folder.path() / "existing.ini";
  { std::ofstream(existing) << "an older and longer content"; }
  // The existing file is open to everyone and holds a longer text; afterwards it must hold only
  // the new text and be the user's alone.
  open_to_everyone(existing);
  for (const auto& path : {fresh, existing}) {
    SCOPED_TRACE(path.string());
    CreationMaskCleared cleared;
    ASSERT_TRUE(write_private_file(path, "[vpn]\nmode = proxy\n"));
    EXPECT_EQ(read_file(path), "[vpn]\nmode = proxy\n");
    expect_users_alone(path);
  }
  // Nothing staged is left beside them.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
  // Only the two target files remain, with no staged file left over.
  EXPECT_EQ(entries, 2u);
}

// A write that fails at its last step (the name is taken by a folder) leaves
// the folder as it was and no staged file beside it.
TEST(PlatformFile, PrivateFileThatCannotTakeItsNameLeavesNothingStaged) {
  ScratchFolder folder;
  const auto taken = folder.path() / "proxy_config.ini";
  fs::create_directory(taken);
  { std::ofstream(taken / "inside.txt") << "keep me"; }
  // The name belongs to a folder, so the final step fails and the folder's content survives.
  EXPECT_FALSE(write_private_file(taken, "[vpn]\nmode = proxy\n"));
  EXPECT_EQ(read_file(taken / "inside.txt"), "keep me");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"proxy_config.ini"});
}

TEST(PlatformFile, PrivateFileReplacesALinkInsteadOfWritingThroughIt) {
  TENVAR_SKIP_UNLESS(Needs::symbolic_links);
  ScratchFolder folder;
  const auto link = link_to_kept_file(folder, "proxy_config.ini");
  const auto target = folder.path() / "target.txt";
  // The link is replaced by a regular file holding "new", and its target keeps "keep me".
  ASSERT_TRUE(write_private_file(link, "new"));
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
}

TEST(PlatformTempDir, TemporaryFolderFollowsTheEnvironment) {
  ScratchFolder folder;
  fs::path seen;
  fs::path private_one;
  {
    TempFolderAt pointed(folder.path());
    // Both are read while TempFolderAt points the environment at the folder.
    seen = temp_dir();
    private_one = private_temp_dir();
  }
  EXPECT_EQ(seen, folder.path());
  EXPECT_EQ(private_one, folder.path() / private_temp_name());
}

TEST(PlatformTempDir, PrivateFolderIsCreatedForTheUserAndCheckedBeforeUse) {
  ScratchFolder folder;
  const auto dir = folder.path() / "missing-parent" / "tenvar";
  // A missing folder fails the check, while ensure creates it along with its missing parent.
  EXPECT_FALSE(check_private_dir(dir));
  ASSERT_TRUE(ensure_private_dir(dir)) << ensure_private_dir(dir).error();
  EXPECT_TRUE(check_private_dir(dir));
  // A second ensure on a good existing folder succeeds.
  EXPECT_TRUE(ensure_private_dir(dir));  // again: already there and fine
  expect_users_alone(dir);
  // What is written into it is the user's alone too.
  ASSERT_TRUE(create_truncated(dir / "proxy_stdout.log"));
  expect_users_alone(dir / "proxy_stdout.log");

  struct Case {
    const char* name;
    fs::path path;
    std::string error_part;
  };
  const auto file = folder.path() / "a-file";
  { std::ofstream(file) << "x"; }
  const auto open = folder.path() / "open";
  fs::create_directory(open);
  open_to_everyone(open);
  // Both check and ensure must refuse a regular file and a folder open to everyone, each with its
  // own text.
  const Case cases[] = {
      {"a file", file, "is not a folder"},
      {"open to everyone", open, k_open_to_others_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto result : {check_private_dir(c.path), ensure_private_dir(c.path)}) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
  }
}

TEST(PlatformTempDir, NarrowsAFolderOthersMayOnlyReadWhenAsked) {
  TENVAR_SKIP_UNLESS(Needs::narrowing_folders);
  ScratchFolder folder;
  const auto readable = folder.path() / "readable";
  const auto writable = folder.path() / "writable";
  fs::create_directory(readable);
  fs::create_directory(writable);
  open_to_everyone(readable, false);
  open_to_everyone(writable);

  // Without the flag, a folder others may read is refused; with it, the folder is narrowed and
  // then passes the check.
  EXPECT_FALSE(ensure_private_dir(readable));
  ASSERT_TRUE(ensure_private_dir(readable, true)) << ensure_private_dir(readable, true).error();
  EXPECT_TRUE(check_private_dir(readable));
  expect_users_alone(readable);
  // Others may have put something into this one: refused, and left as it was.
  auto refused = ensure_private_dir(writable, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(k_open_to_others_text), std::string::npos) << refused.error();
}

TEST(PlatformTempDir, PrivateFolderCheckRefusesALinkToAGoodFolder) {
  TENVAR_SKIP_UNLESS(Needs::symbolic_links);
  ScratchFolder folder;
  const auto dir = folder.path() / "tenvar";
  ASSERT_TRUE(ensure_private_dir(dir));
  const auto link = folder.path() / "link";
  ASSERT_TRUE(make_link(link, dir, true));
  // A link to a good private folder is refused by both check and ensure.
  for (auto result : {check_private_dir(link), ensure_private_dir(link)}) {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(k_link_text), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace tenvar::platform
