// The platform child's Windows side: standard handles and the system's own
// split of the command line.

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdlib>

#include "child_system.hpp"
#include "platform/win32/wide.hpp"

namespace tenvar::fixtures {

// WriteFile may accept fewer bytes than asked, so the loop advances by what each call took until
// nothing is left; a failed write ends the process at once with 101, the code the tests expect
// when the pipe's reader is gone.
void write_all(Stream stream, const char* data, std::size_t size) {
  const HANDLE handle =
      ::GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr)) ::ExitProcess(101);
    data += written;
    size -= written;
  }
}

// Answers 0 both at the end of input and when the read fails, so a caller cannot tell the two
// apart.
std::size_t read_input(char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &got,
                  nullptr))
    return 0;
  return got;
}

// The arguments main received are ignored: the system's own split of the wide command line is
// taken instead, each piece turned into UTF-8, and a failed split ends the process with 100.
std::vector<std::string> system_argv(int, char**) {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) ::ExitProcess(100);
  std::vector<std::string> all;
  for (int k = 0; k < count; ++k) all.push_back(platform::win32::to_utf8_lossy(args[k]));
  ::LocalFree(args);
  return all;
}

void missing_value() { ::ExitProcess(100); }

// Only an "inherited" step is handled; the next step must hold a decimal handle value, and the
// process ends with 10 if that handle is valid here and 11 if not, so this never returns true.
bool system_step(const std::vector<std::string>& steps, std::size_t& i) {
  if (steps[i] != "inherited") return false;
  if (++i >= steps.size()) missing_value();
  const auto handle = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::strtoull(steps[i].c_str(), nullptr, 10)));
  DWORD flags = 0;
  ::ExitProcess(::GetHandleInformation(handle, &flags) ? 10 : 11);
}

}  // namespace tenvar::fixtures
