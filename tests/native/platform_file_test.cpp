/*
 * Tests three platform helpers on POSIX: OwnedHandle's ownership of file descriptors (reset, move
 * assignment and release), create_truncated's mode, access and close-on-exec flags, and the path
 * of the running executable reported by a copied child.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/executable_path.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_handle.hpp"
#include "platform/process.hpp"
#include "support/scoped_tmpdir.hpp"
#include "test_support.hpp"

namespace tenvar::platform {
namespace {

namespace fs = std::filesystem;
using tenvar::testing::ScopedTmpdir;

// F_GETFD fails on a descriptor that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(PlatformOwnedHandle, ClosesWhatItOwnsExactlyOnce) {
  const int first = open_null();
  const int second = open_null();
  {
    OwnedHandle handle(first);
    // reset closes the old descriptor before taking the new one.
    handle.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));

    OwnedHandle taker(open_null());
    const int taker_old = taker.get();
    // Move assignment closes what the target held and leaves the source empty.
    taker = std::move(handle);
    EXPECT_FALSE(is_open(taker_old));
    EXPECT_EQ(taker.get(), second);
    EXPECT_FALSE(handle.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty

    // release hands the descriptor out, so the temporary's destruction leaves it open.
    const int kept = OwnedHandle(open_null()).release();
    EXPECT_TRUE(is_open(kept));
    ::close(kept);
  }
  // Leaving the scope closed the one descriptor still owned.
  EXPECT_FALSE(is_open(second));
}

TEST(PlatformFile, CreateTruncatedEmptiesTheFileForWritingOnly) {
  ScopedTmpdir tmp;
  const fs::path path = tmp.path() / "proxy.log";
  std::ofstream(path) << "left over from the last run";
  // A zero umask lets the mode check below see exactly the mode create_truncated requests; the old
  // mask is restored at once.
  const mode_t previous_mask = ::umask(0);
  auto file = create_truncated(path);
  ::umask(previous_mask);
  ASSERT_TRUE(file) << file.error();

  EXPECT_EQ(fs::file_size(path), 0u);
  struct stat info {};
  ASSERT_EQ(::fstat(file->get(), &info), 0);
  // 0644, write-only access and close-on-exec are checked on the open descriptor itself.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(file->get(), "new", 3), 3);
  std::ifstream reread(path);
  // Reading back "new" alone shows the old content was cut and the write started at the file's
  // start.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reread), {}), "new");
}

TEST(PlatformFile, CreateTruncatedReportsTheSystemsReason) {
  ScopedTmpdir tmp;
  auto file = create_truncated(tmp.path() / "no-such-folder" / "proxy.log");
  ASSERT_FALSE(file);
  // The error text is the system's own message for the failure, here a missing folder.
  EXPECT_EQ(file.error(), os_error_text(ENOENT));
}

TEST(PlatformExecutablePath, NamesTheFileTheProcessRunsFrom) {
  ScopedTmpdir tmp;
  const fs::path copy = tmp.path() / "proxy-client.exe";
  // The child binary is copied under a different name and made executable, so the answer must come
  // from the running file, not from a built-in path.
  fs::copy_file(tenvar::testing::kChild, copy);
  fs::permissions(copy, fs::perms::owner_all);
  auto options = tenvar::testing::child_running({"exe"});
  options.program = copy;
  auto child = spawn(std::move(options));
  ASSERT_TRUE(child) << child.error();
  auto captured = child->wait_with_output();
  ASSERT_TRUE(captured) << captured.error();
  // The child's "exe" step prints its path; canonical resolves any links in the temporary folder's
  // path.
  EXPECT_EQ(captured->out, fs::canonical(copy).string() + "\n");
}

}  // namespace
}  // namespace tenvar::platform
