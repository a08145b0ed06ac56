/*
 * Move-only ownership of one file descriptor, with -1 meaning none: moving leaves the source at
 * -1, so only one owner holds a descriptor, and the destructor's reset() lets it go.
 */
#pragma once

#include <utility>

namespace tenvar::platform {

// Owns one native handle (a file descriptor here); closes it on destruction.
class OwnedHandle {
 public:
  OwnedHandle() noexcept = default;
  explicit OwnedHandle(int fd) noexcept : fd_(fd) {}
  OwnedHandle(OwnedHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    // The self-move check keeps assigning a handle to itself from touching its descriptor.
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  // Any non-negative value counts, 0 included.
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // The caller takes the descriptor over; the handle is left empty.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tenvar::platform
