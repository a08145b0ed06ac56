#include "platform/executable_path.hpp"

#include <windows.h>

#include <shellapi.h>

#include <string>

#include "platform/win32/wide.hpp"

namespace tenvar::platform {

std::optional<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  // Long paths are cut to the buffer without a terminator: grow until it fits.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

// Split as the C runtime splits it; UTF-8 for the rest of the program.
std::vector<std::string> current_arguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::to_utf8_lossy(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string current_folder() {
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring folder(size, L'\0');
  const DWORD length = ::GetCurrentDirectoryW(size, folder.data());
  if (length == 0 || length >= size) return {};
  folder.resize(length);
  return win32::to_utf8_lossy(folder);
}

}  // namespace tenvar::platform
