#include "platform/host_name.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/wide.hpp"

namespace tenvar::platform {

// The physical DNS host name: first the size, then the name up to its terminator.
std::optional<std::string> host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring buffer(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &size))
    return std::nullopt;
  buffer.resize(std::wstring(buffer.c_str()).size());
  return win32::to_utf8(buffer);
}

}  // namespace tenvar::platform
