/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls, each in two passes: the
 * first asks for the needed length, and the second fills a buffer of exactly that size. The strict
 * forms return nullopt for invalid input. The lossy form drops the error flag and gives an empty
 * string if conversion still fails.
 */
#include "platform/win32/wide.hpp"

#include <windows.h>

#include <climits>

namespace tenvar::platform::win32 {
namespace {

std::optional<std::string> narrow(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  // The conversion calls take the length as an int, so longer text is refused rather than cut
  // short.
  if (text.size() > INT_MAX) return std::nullopt;
  const int length = static_cast<int>(text.size());
  const int size =
      ::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  // A second count that differs from the first means the buffer was not filled as sized, and that
  // is treated as failure.
  if (::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, out.data(), size, nullptr,
                            nullptr) != size)
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return std::nullopt;
  const int length = static_cast<int>(text.size());
  const int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size) !=
      size)
    return std::nullopt;
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  return narrow(text, WC_ERR_INVALID_CHARS);
}

std::string to_utf8_lossy(std::wstring_view text) { return narrow(text, 0).value_or(""); }

}  // namespace tenvar::platform::win32
