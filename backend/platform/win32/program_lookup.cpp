#include "platform/program_lookup.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/win32/wide.hpp"

namespace tenvar::platform {
namespace {

std::optional<std::filesystem::path> system_folder(UINT (*query)(LPWSTR, UINT)) {
  std::wstring buffer(MAX_PATH, L'\0');
  UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
  if (length >= buffer.size()) {
    buffer.resize(length);
    length = query(buffer.data(), static_cast<UINT>(buffer.size()));
  }
  if (length == 0 || length >= buffer.size()) return std::nullopt;
  buffer.resize(length);
  return std::filesystem::path(buffer);
}

UINT system_directory(LPWSTR buffer, UINT size) { return ::GetSystemDirectoryW(buffer, size); }
UINT windows_directory(LPWSTR buffer, UINT size) { return ::GetWindowsDirectoryW(buffer, size); }

std::wstring environment(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return {};
  value.resize(length);
  return value;
}

bool is_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// The order of the system's own search, without its current-folder step:
// the executable's folder, the system folder, the Windows folder, then PATH.
std::optional<std::filesystem::path> find_program(std::string_view name) {
  // A name with a folder or a drive in it is not a name to look up.
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  auto wide = win32::to_wide(name);
  if (!wide || wide->find(L'\0') != std::wstring::npos) return std::nullopt;
  const std::wstring file = *wide + L".exe";

  std::vector<std::filesystem::path> folders;
  if (auto exe = current_executable(); exe && exe->has_parent_path())
    folders.push_back(exe->parent_path());
  if (auto folder = system_folder(system_directory)) folders.push_back(*folder);
  if (auto folder = system_folder(windows_directory)) folders.push_back(*folder);
  const std::wstring path = environment(L"PATH");
  std::wstring_view rest(path);
  while (!rest.empty()) {
    const auto semicolon = rest.find(L';');
    std::wstring entry(rest.substr(0, semicolon));
    rest = semicolon == std::wstring_view::npos ? std::wstring_view() : rest.substr(semicolon + 1);
    // Entries may be quoted; empty and relative ones would mean the current folder.
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
      entry = entry.substr(1, entry.size() - 2);
    std::filesystem::path folder(entry);
    if (folder.is_absolute()) folders.push_back(folder);
  }
  for (const auto& folder : folders) {
    auto candidate = folder / file;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tenvar::platform
