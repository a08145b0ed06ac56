#include "platform/owned_handle.hpp"

#include <unistd.h>

namespace tenvar::platform {

void OwnedHandle::reset(int fd) noexcept {
  const int previous = std::exchange(fd_, fd);
  // Linux releases the descriptor even when close reports EINTR, so no retry.
  if (previous >= 0 && previous != fd) ::close(previous);
}

}  // namespace tenvar::platform
