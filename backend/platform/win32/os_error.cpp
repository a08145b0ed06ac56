#include "platform/os_error.hpp"

#include <windows.h>

#include "platform/win32/message_text.hpp"

// Codes here are Win32 error codes (GetLastError), the system's own numbers.

namespace tenvar::platform {

std::string os_error_text(int code) {
  std::string text = win32::message_text(static_cast<std::uint32_t>(code));
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(::GetLastError())); }

}  // namespace tenvar::platform
