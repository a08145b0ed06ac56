#include "platform/file.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "platform/os_error.hpp"
#include "win32/descriptor.hpp"
#include "win32/security.hpp"

namespace tenvar::platform {

namespace win32 {

Result<OwnedHandle> to_descriptor(Handle handle) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_BINARY);
  if (fd < 0) return fail(os_error_text(ERROR_TOO_MANY_OPEN_FILES));
  (void)handle.release();  // the descriptor owns it now
  return OwnedHandle(fd);
}

HANDLE native(const OwnedHandle& descriptor) noexcept {
  if (!descriptor) return nullptr;
  const intptr_t handle = ::_get_osfhandle(descriptor.get());
  if (handle == -1) return nullptr;
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace win32

Result<OwnedHandle> create_truncated(const std::filesystem::path& path) {
  // A new file is the user's alone; one that exists keeps its rights.
  win32::UserOnlyDescriptor descriptor;
  if (auto made = descriptor.init_for_current_user(FILE_ALL_ACCESS); !made)
    return fail(made.error());
  // The link itself is opened, never its target, so it can be refused; not
  // inheritable: children get the file only through an explicit redirection.
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   descriptor.attributes(), OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return fail(last_os_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return fail(last_os_error_text());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail(os_error_text(ERROR_CANT_ACCESS_FILE));
  FILE_END_OF_FILE_INFO end{};
  if (!::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end))
    return fail(last_os_error_text());
  return win32::to_descriptor(std::move(file));
}

}  // namespace tenvar::platform
