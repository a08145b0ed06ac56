#pragma once

// Texts from a Win32 message table.

#include <cstdint>
#include <string>

namespace tenvar::platform::win32 {

// The system's message for `code`, or that of the loaded module `module` (such
// as L"winhttp.dll"), without its closing full stop and line break. Empty when
// the table has none.
[[nodiscard]] std::string message_text(std::uint32_t code, const wchar_t* module = nullptr);

}  // namespace tenvar::platform::win32
