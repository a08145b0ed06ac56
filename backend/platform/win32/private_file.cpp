#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

std::wstring staged_prefix(const std::filesystem::path& path) {
  return L"." + path.filename().wstring() + L".";
}

// "<pid>-<counter>": digits, one dash, digits.
bool is_staged_suffix(std::wstring_view rest) {
  const std::size_t dash = rest.find(L'-');
  if (dash == std::wstring_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (i != dash && (rest[i] < L'0' || rest[i] > L'9')) return false;
  return true;
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
  win32::UserOnlyDescriptor descriptor;
  if (auto made = descriptor.init_for_current_user(FILE_ALL_ACCESS); !made)
    return fail(made.error());

  // A hidden sibling, created new (a link there fails) with the DACL already
  // on it, so the text is never readable by others, not even for a moment.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path staged;
  win32::Handle file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    staged = path.parent_path() / (staged_prefix(path) + std::to_wstring(::GetCurrentProcessId()) +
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

int remove_staged_leftovers(const std::filesystem::path& path) {
  const std::wstring prefix = staged_prefix(path);
  std::error_code error;
  std::filesystem::directory_iterator it(path.parent_path(), error);
  if (error) return 0;
  int removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::wstring name = it->path().filename().wstring();
    if (!name.starts_with(prefix) ||
        !is_staged_suffix(std::wstring_view(name).substr(prefix.size())))
      continue;
    // Not followed: a link (reparse point) of that name is not a staged file.
    const DWORD attributes = ::GetFileAttributesW(it->path().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    if (::DeleteFileW(it->path().c_str())) ++removed;
  }
  return removed;
}

}  // namespace tenvar::platform
