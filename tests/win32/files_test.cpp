/*
 * Tests the platform file helpers on Windows against the access lists the system really keeps:
 * truncating creation, private file writes, cleanup of staged leftovers, the temporary folder and
 * the private folder checks. access_of reads the allow entries of a path's DACL, and
 * expect_users_alone asserts that only the current user holds full access, with System and
 * Administrators the only others allowed. open_to_everyone widens a path's DACL to Everyone to
 * build the cases the code under test must refuse or narrow. Tests that need symbolic links, or a
 * system that keeps a narrowed folder list, skip where the system offers neither.
 */
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"
#include "win32/descriptor.hpp"
#include "win32/security.hpp"
#include "win_support.hpp"

namespace tenvar::platform {
namespace {

using win32_testing::read_file;
using win32_testing::ScratchFolder;

// The allow entries of an object's DACL.
struct Access {
  // SID bytes and access mask of each allow entry, in DACL order; deny and other entry types are
  // not collected.
  std::vector<std::pair<win32::Sid, DWORD>> allowed;
};

Access access_of(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Access access;
  // Only the DACL is asked for; `dacl` points into the memory owned by `descriptor`, so the SIDs
  // are copied out before it is freed.
  const DWORD got = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(got, static_cast<DWORD>(ERROR_SUCCESS));
  // On failure `descriptor` is still null, so there is nothing to free.
  if (got != ERROR_SUCCESS) return access;
  // A null DACL yields no entries at all, which expect_users_alone then reports as the user
  // missing.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) continue;
    if (static_cast<ACE_HEADER*>(raw)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    // The SID is stored inline from SidStart onward; GetLengthSid gives how many bytes to copy.
    PSID sid = &ace->SidStart;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    access.allowed.emplace_back(win32::Sid(bytes, bytes + ::GetLengthSid(sid)), ace->Mask);
  }
  ::LocalFree(descriptor);
  return access;
}

// The user has full access and nobody else is let in, but for the system and
// the administrators, who may enter anything anyway. (Wine keeps no access
// lists: it answers one made from the file's mode, with the system added.)
void expect_users_alone(const std::filesystem::path& path, const win32::Sid& user) {
  SCOPED_TRACE(path.string());
  const Access access = access_of(path);
  bool user_in = false;
  for (const auto& [sid, mask] : access.allowed) {
    // IsWellKnownSid takes a non-const PSID, hence the cast; the bytes are only read.
    auto* raw = const_cast<std::uint8_t*>(sid.data());
    if (sid == user) {
      // The user's entry must carry every FILE_ALL_ACCESS bit; if the user appears twice, the last
      // entry decides.
      user_in = (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
      continue;
    }
    // Any entry that is neither the user, System nor Administrators fails the test.
    EXPECT_TRUE(::IsWellKnownSid(raw, WinLocalSystemSid) ||
                ::IsWellKnownSid(raw, WinBuiltinAdministratorsSid))
        << "an entry for another";
  }
  EXPECT_TRUE(user_in);
}

win32::Sid everyone() {
  // Starts at the largest SID size and shrinks to the written size, so byte-wise comparison with
  // SIDs read from a DACL can match.
  win32::Sid sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

// A folder or file whose DACL lets everyone in, with `rights`, beside the user.
void open_to_everyone(const std::filesystem::path& path, DWORD rights = GENERIC_ALL) {
  const win32::Sid world = everyone();
  const win32::Sid user = win32::current_user().value();
  // 1024 bytes is room for the ACL header and the two entries added below.
  std::vector<std::uint8_t> storage(1024);
  auto* acl = reinterpret_cast<PACL>(storage.data());
  ASSERT_TRUE(::InitializeAcl(acl, static_cast<DWORD>(storage.size()), ACL_REVISION));
  ASSERT_TRUE(::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                                    const_cast<std::uint8_t*>(user.data())));
  ASSERT_TRUE(
      ::AddAccessAllowedAce(acl, ACL_REVISION, rights, const_cast<std::uint8_t*>(world.data())));
  // PROTECTED keeps the parent's inheritable entries out, so the DACL is exactly the user and
  // Everyone.
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(Win32Files, CreateTruncatedReportsTheSystemReason) {
  ScratchFolder folder;
  // The parent folder does not exist, so the open fails with the path-not-found reason.
  auto missing = create_truncated(folder.path() / "nowhere" / "x.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error_text(ERROR_PATH_NOT_FOUND));
}

TEST(Win32Files, CreateTruncatedEmptiesTheFileAndSharesIt) {
  ScratchFolder folder;
  const auto path = folder.path() / "proxy_stdout.log";
  { std::ofstream(path) << "old content"; }
  // The existing file is truncated to zero through the returned handle, which stays open for the
  // sharing checks below.
  auto file = create_truncated(path);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  const auto fresh = folder.path() / "proxy_stderr.log";
  ASSERT_TRUE(create_truncated(fresh));
  // A file created fresh gets a DACL for the user alone.
  expect_users_alone(fresh, win32::current_user().value());
  // Others may read and write it meanwhile, and delete it.
  EXPECT_EQ(read_file(path), "");
  { std::ofstream(path, std::ios::app) << "x"; }
  // The append from the other opener made the file one byte long; "ab" written at the handle's
  // position 0 overwrites it, so the size is 2, not 3.
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(win32::native(*file), "ab", 2, &written, nullptr));
  EXPECT_EQ(std::filesystem::file_size(path), 2u);
  // Deleting while the handle is still open succeeds only because the file was opened shared for
  // deletion.
  EXPECT_TRUE(::DeleteFileW(path.c_str()));
}

TEST(Win32Files, CreateTruncatedRefusesALinkAndLeavesItsTarget) {
  ScratchFolder folder;
  const auto target = folder.path() / "target.txt";
  const auto link = folder.path() / "link.log";
  { std::ofstream(target) << "keep me"; }
  if (!win32_testing::make_link(link, target, false)) GTEST_SKIP() << "this system makes no links";
  auto file = create_truncated(link);
  ASSERT_FALSE(file);
  // The link itself is refused rather than followed, and the target keeps its content.
  EXPECT_EQ(file.error(), os_error_text(ERROR_CANT_ACCESS_FILE));
  EXPECT_EQ(read_file(target), "keep me");
}

TEST(Win32Files, PrivateFileIsTheUsersAloneAlsoWhenItWasOpen) {
  ScratchFolder folder;
  const auto user = win32::current_user();
  ASSERT_TRUE(user);
  const auto fresh = folder.path() / "proxy_config.ini";
  const auto existing = folder.path() / "existing.ini";
  { std::ofstream(existing) << "an older and longer content"; }
  // The existing file starts open to everyone and longer than the new content, so the write must
  // both replace the DACL and drop the old tail.
  open_to_everyone(existing);
  for (const auto& path : {fresh, existing}) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(write_private_file(path, "[vpn]\nmode = proxy\n"));
    EXPECT_EQ(read_file(path), "[vpn]\nmode = proxy\n");
    expect_users_alone(path, *user);
  }
  // Nothing staged is left beside them.
  std::size_t entries = 0;
  // Exactly the two written files remain, so no staged temporary file was left behind.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
    ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(Win32Files, PrivateFileReplacesALinkInsteadOfWritingThroughIt) {
  ScratchFolder folder;
  const auto target = folder.path() / "target.txt";
  const auto link = folder.path() / "proxy_config.ini";
  { std::ofstream(target) << "keep me"; }
  if (!win32_testing::make_link(link, target, false)) GTEST_SKIP() << "this system makes no links";
  // Writing to a link replaces the link with a regular file and leaves the target untouched.
  ASSERT_TRUE(write_private_file(link, "new"));
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
}

// What killed writes staged is removed; names that only look alike stay.
TEST(Win32Files, StagedLeftoversOfKilledWritesAreRemovedAndNothingElse) {
  ScratchFolder folder;
  const auto path = folder.path() / "proxy_config.ini";
  ASSERT_TRUE(write_private_file(path, "[vpn]\n"));
  auto touch = [](const std::filesystem::path& file) { std::ofstream(file) << "x"; };
  // Leftovers are a dot, the file name, a dot, then digits, a dash and digits.
  const std::filesystem::path leftovers[] = {folder.path() / ".proxy_config.ini.4242-0",
                                             folder.path() / ".proxy_config.ini.17-311"};
  // Each look-alike breaks that pattern once: no second number, no first number, a letter in a
  // number, another base name, no dash at all.
  const std::filesystem::path look_alikes[] = {
      folder.path() / ".proxy_config.ini.4242-", folder.path() / ".proxy_config.ini.-1",
      folder.path() / ".proxy_config.ini.12a-3", folder.path() / ".kx_stdout.log.1-2",
      folder.path() / ".proxy_config.ini.ABC123"};
  for (const auto& file : leftovers) touch(file);
  for (const auto& file : look_alikes) touch(file);
  ::SetFileAttributesW(leftovers[0].c_str(), FILE_ATTRIBUTE_HIDDEN);
  // A folder matching the pattern is kept: only files count as leftovers.
  std::filesystem::create_directory(folder.path() / ".proxy_config.ini.5-5");

  // The return value is the count removed, here the two leftovers.
  EXPECT_EQ(remove_staged_leftovers(path), 2);
  for (const auto& file : leftovers) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  for (const auto& file : look_alikes) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / ".proxy_config.ini.5-5"));
  EXPECT_EQ(read_file(path), "[vpn]\n");
}

TEST(Win32Files, TemporaryFolderFollowsTheEnvironment) {
  ScratchFolder folder;
  wchar_t saved[MAX_PATH + 1] = {};
  const DWORD had = ::GetEnvironmentVariableW(L"TMP", saved, MAX_PATH + 1);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", folder.path().c_str()));
  const auto seen = temp_dir();
  const auto private_one = private_temp_dir();
  ::SetEnvironmentVariableW(L"TMP", had != 0 ? saved : nullptr);
  EXPECT_EQ(seen, folder.path());
  // The private folder is always the "tenvar" folder under whatever the temporary folder is.
  EXPECT_EQ(private_one, folder.path() / "tenvar");
}

TEST(Win32Files, PrivateFolderIsCreatedForTheUserAndCheckedBeforeUse) {
  ScratchFolder folder;
  const auto user = win32::current_user();
  ASSERT_TRUE(user);
  const auto dir = folder.path() / "missing-parent" / "tenvar";
  EXPECT_FALSE(check_private_dir(dir));
  // The missing parent is created as well.
  ASSERT_TRUE(ensure_private_dir(dir)) << ensure_private_dir(dir).error();
  EXPECT_TRUE(check_private_dir(dir));
  // A second call on an existing private folder succeeds without change.
  EXPECT_TRUE(ensure_private_dir(dir));  // again: already there and fine
  expect_users_alone(dir, *user);
  // What is written into it is the user's alone too.
  ASSERT_TRUE(create_truncated(dir / "proxy_stdout.log"));
  expect_users_alone(dir / "proxy_stdout.log", *user);

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string error_part;
  };
  const auto file = folder.path() / "a-file";
  { std::ofstream(file) << "x"; }
  const auto open = folder.path() / "open";
  std::filesystem::create_directory(open);
  open_to_everyone(open);
  const Case cases[] = {
      {"a file", file, "is not a folder"},
      {"open to everyone", open, "is open to other users (S-1-1-0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check and the creating call must refuse each case with the same reason.
    for (auto result : {check_private_dir(c.path), ensure_private_dir(c.path)}) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
  }
}

TEST(Win32Files, NarrowsAFolderOthersMayOnlyReadWhenAsked) {
  ScratchFolder folder;
  const auto user = win32::current_user().value();
  const auto readable = folder.path() / "readable";
  const auto writable = folder.path() / "writable";
  std::filesystem::create_directory(readable);
  std::filesystem::create_directory(writable);
  open_to_everyone(readable, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE);
  open_to_everyone(writable, FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE);
  // Wine widens a folder's rights when told but never narrows them.
  const auto probe = folder.path() / "probe";
  std::filesystem::create_directory(probe);
  open_to_everyone(probe, FILE_GENERIC_READ);
  auto narrow = win32::user_only_acl(user, FILE_ALL_ACCESS).value();
  ::SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, reinterpret_cast<PACL>(narrow.data()), nullptr);
  const auto left = access_of(probe).allowed;
  if (std::any_of(left.begin(), left.end(),
                  [](const auto& entry) { return entry.first == everyone(); }))
    GTEST_SKIP() << "this system keeps no access list set on an existing folder";

  // Without the narrowing flag, a folder others can read is refused.
  EXPECT_FALSE(ensure_private_dir(readable));
  // With the flag, a folder others may only read and execute is narrowed to the user.
  ASSERT_TRUE(ensure_private_dir(readable, true)) << ensure_private_dir(readable, true).error();
  EXPECT_TRUE(check_private_dir(readable));
  expect_users_alone(readable, user);
  // Others may have put something into this one: refused, and left as it was.
  auto refused = ensure_private_dir(writable, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is open to other users (S-1-1-0)"), std::string::npos)
      << refused.error();
}

TEST(Win32Files, PrivateFolderCheckRefusesALinkToAGoodFolder) {
  ScratchFolder folder;
  const auto dir = folder.path() / "tenvar";
  ASSERT_TRUE(ensure_private_dir(dir));
  const auto link = folder.path() / "link";
  if (!win32_testing::make_link(link, dir, true)) GTEST_SKIP() << "this system makes no links";
  // A link is refused even when its target would pass, by both calls.
  for (auto result : {check_private_dir(link), ensure_private_dir(link)}) {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("is a link"), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace tenvar::platform
