#pragma once

// Helpers shared by the Windows-only tests.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "scratch.hpp"

namespace tenvar::win32_testing {

using platform_testing::eventually;
using platform_testing::read_file;
using platform_testing::remove_tree;
using platform_testing::ScratchFolder;

// Built beside the test executable.
inline std::filesystem::path beside_test(const wchar_t* name) {
  return platform::current_executable().value().parent_path() / name;
}

// A process handle of our own, for watching a process we did not start.
struct ProcessHandle {
  HANDLE handle = nullptr;
  explicit ProcessHandle(DWORD pid, DWORD access) : handle(::OpenProcess(access, FALSE, pid)) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  [[nodiscard]] bool ended_within(DWORD ms) const {
    return ::WaitForSingleObject(handle, ms) == WAIT_OBJECT_0;
  }
};

}  // namespace tenvar::win32_testing
