// A Windows child whose behaviour its arguments choose, run as a list of steps:
//   out K | err K     write K pattern bytes to standard output / error
//   sleep MS          sleep
//   exit C            end with exit code C (decimal, may be negative, or 0x hex)
//   cat               copy standard input to standard output until its end
//   argv              print every argument as the system parsed the command
//                     line (the program's own name first), each ended by NUL
//   exe               print current_executable()
//   arguments         print current_arguments(), each ended by NUL; then exit 0
//   folder            print current_folder()
//   inherited H       end with code 10 when handle value H names an object here, else 11
// Falls off the end with exit code 0.

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pattern.hpp"
#include "platform/executable_path.hpp"
#include "platform/win32/wide.hpp"

namespace {

using tenvar::platform::win32::to_utf8_lossy;

void write_all(DWORD which, const char* data, std::size_t size) {
  const HANDLE handle = ::GetStdHandle(which);
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr)) ::ExitProcess(101);
    data += written;
    size -= written;
  }
}

void write_text(const std::string& text) { write_all(STD_OUTPUT_HANDLE, text.data(), text.size()); }

void write_pattern(tenvar::fixtures::Stream stream, std::size_t size) {
  const DWORD which =
      stream == tenvar::fixtures::Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  std::string chunk;
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    chunk.resize(std::min<std::size_t>(size - done, 32768));
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = tenvar::fixtures::pattern_byte(stream, done + i);
    write_all(which, chunk.data(), chunk.size());
  }
}

void copy_input() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0)
    write_all(STD_OUTPUT_HANDLE, buffer, got);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return 100;
  std::vector<std::wstring> steps(args + 1, args + count);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::wstring& step = steps[i];
    const bool has_value = i + 1 < steps.size();
    if (step == L"argv") {
      std::string all;
      for (int k = 0; k < count; ++k) all += to_utf8_lossy(args[k]) + '\0';
      write_text(all);
      return 0;
    }
    if (step == L"arguments") {
      std::string all;
      for (const auto& argument : tenvar::platform::current_arguments()) all += argument + '\0';
      write_text(all);
      return 0;
    }
    if (step == L"folder") {
      write_text(tenvar::platform::current_folder());
    } else if (step == L"exe") {
      write_text(to_utf8_lossy(tenvar::platform::current_executable().value_or("").wstring()));
    } else if (step == L"cat") {
      copy_input();
    } else if (!has_value) {
      return 99;
    } else {
      const std::wstring& value = steps[++i];
      if (step == L"out" || step == L"err") {
        write_pattern(
            step == L"out" ? tenvar::fixtures::Stream::out : tenvar::fixtures::Stream::err,
            std::wcstoull(value.c_str(), nullptr, 10));
      } else if (step == L"sleep") {
        ::Sleep(static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)));
      } else if (step == L"exit") {
        ::ExitProcess(static_cast<UINT>(std::wcstoll(value.c_str(), nullptr, 0)));
      } else if (step == L"inherited") {
        const auto handle = reinterpret_cast<HANDLE>(
            static_cast<std::uintptr_t>(std::wcstoull(value.c_str(), nullptr, 10)));
        DWORD flags = 0;
        ::ExitProcess(::GetHandleInformation(handle, &flags) ? 10 : 11);
      } else {
        return 98;
      }
    }
  }
  return 0;
}
