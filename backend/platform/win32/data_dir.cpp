#include "platform/data_dir.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace tenvar::platform {

// The known folder FOLDERID_RoamingAppData, e.g. C:\Users\<user>\AppData\Roaming.
std::optional<std::filesystem::path> roaming_data_dir() {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr && *folder != L'\0')
    path = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);  // also owed on failure; null is fine
  return path;
}

}  // namespace tenvar::platform
