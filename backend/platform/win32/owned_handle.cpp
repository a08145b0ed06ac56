#include "platform/owned_handle.hpp"

#include <io.h>

// Here the descriptor is a C runtime one wrapping a Win32 handle
// (_open_osfhandle); closing it closes the handle too.

namespace tenvar::platform {

void OwnedHandle::reset(int fd) noexcept {
  const int previous = std::exchange(fd_, fd);
  if (previous >= 0 && previous != fd) ::_close(previous);
}

}  // namespace tenvar::platform
