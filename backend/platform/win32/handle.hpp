#pragma once

// A Win32 kernel handle owned by one scope; the layer's own bookkeeping.
// (OwnedHandle, the shared vocabulary, holds C runtime descriptors here.)

#include <windows.h>

#include <utility>

namespace tenvar::platform::win32 {

class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  // Win32 answers failures with either null or INVALID_HANDLE_VALUE.
  [[nodiscard]] bool valid() const noexcept {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  explicit operator bool() const noexcept { return valid(); }
  [[nodiscard]] HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) noexcept {
    const HANDLE previous = std::exchange(handle_, handle);
    if (previous != nullptr && previous != INVALID_HANDLE_VALUE && previous != handle)
      ::CloseHandle(previous);
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace tenvar::platform::win32
