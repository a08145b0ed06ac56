#pragma once

#include <string>

namespace tenvar::platform {

// The system's message for an error number followed by " (os error N)", the
// form every "{}" after a colon in a user-facing error carries.
[[nodiscard]] std::string os_error_text(int code);

// The same for the calling thread's current errno.
[[nodiscard]] std::string last_os_error_text();

}  // namespace tenvar::platform
