#include <windows.h>

#include <atomic>
#include <string>

#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "win32/handle.hpp"
#include "win32/security.hpp"

namespace tenvar::platform {
namespace {

Result<void> write_all(HANDLE file, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, data, chunk, &written, nullptr)) return fail(last_os_error_text());
    data += written;
    left -= written;
  }
  return Ok{};
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
  auto user = win32::current_user();
  if (!user) return fail(user.error());
  auto acl = win32::user_only_acl(*user, FILE_ALL_ACCESS);
  if (!acl) return fail(acl.error());
  win32::UserOnlyDescriptor descriptor;
  if (auto made = descriptor.init(reinterpret_cast<PACL>(acl->data())); !made)
    return fail(made.error());

  // A hidden sibling, created new (a link there fails) with the DACL already
  // on it, so the text is never readable by others, not even for a moment.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path staged;
  win32::Handle file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    staged = path.parent_path() /
             (L"." + path.filename().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) +
              L"-" + std::to_wstring(counter.fetch_add(1)));
    file.reset(::CreateFileW(staged.c_str(), GENERIC_WRITE | DELETE, 0, descriptor.attributes(),
                             CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return fail(last_os_error_text());
  }
  if (!file) return fail(os_error_text(ERROR_FILE_EXISTS));
  auto drop = [&](std::string error) -> Result<void> {
    file.reset();
    ::DeleteFileW(staged.c_str());
    return fail(std::move(error));
  };
  if (auto written = write_all(file.get(), content); !written) return drop(written.error());
  if (!::FlushFileBuffers(file.get())) return drop(last_os_error_text());
  file.reset();
  // The rename replaces a link at `path` itself, never its target.
  if (!::MoveFileExW(staged.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return drop(last_os_error_text());
  // The hidden mark belonged to the staged name only.
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return Ok{};
}

}  // namespace tenvar::platform
