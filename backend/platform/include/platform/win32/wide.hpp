#pragma once

// UTF-8 inside the program, UTF-16 at every Win32 call.

#include <optional>
#include <string>
#include <string_view>

namespace tenvar::platform::win32 {

// nullopt when `text` is not valid UTF-8.
[[nodiscard]] std::optional<std::wstring> to_wide(std::string_view text);

// nullopt when `text` is not valid UTF-16 (an unpaired surrogate).
[[nodiscard]] std::optional<std::string> to_utf8(std::wstring_view text);

// For text the system produced: an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::wstring_view text);

}  // namespace tenvar::platform::win32
