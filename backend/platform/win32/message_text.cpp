/*
 * Turns an error code into text with FormatMessageW, from the system's table or from the table of
 * an already loaded module, then strips trailing dots, spaces and line breaks and converts the
 * result to UTF-8.
 */
#include "platform/win32/message_text.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace tenvar::platform::win32 {

std::string message_text(std::uint32_t code, const wchar_t* module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  flags |= module == nullptr ? FORMAT_MESSAGE_FROM_SYSTEM : FORMAT_MESSAGE_FROM_HMODULE;
  // GetModuleHandleW only finds a loaded module; one that is not loaded leaves the source null.
  const HMODULE source = module == nullptr ? nullptr : ::GetModuleHandleW(module);
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message;
  // A failed lookup leaves the message empty, which os_error_text replaces with "Unknown error".
  if (length != 0 && buffer != nullptr) message.assign(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in a full stop and a line break; the form here carries neither.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  return to_utf8_lossy(message);
}

}  // namespace tenvar::platform::win32
