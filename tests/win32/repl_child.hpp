#pragma once

// The command driver (command_repl.exe, beside the test) as a child of the
// test, fed one line at a time through pipes; ended when the object goes.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win32/wide.hpp"
#include "win_support.hpp"

namespace tenvar::win32_testing {

class ReplChild {
 public:
  // `temp` becomes the driver's TMP and TEMP, so its working folder is the test's own;
  // its analytics files go to `temp`/roaming, so a session file a killed driver left
  // is never reported by another test's driver.
  ReplChild(const std::filesystem::path& temp, const std::vector<std::string>& args = {}) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    if (!::CreatePipe(&child_in, &to_, &inheritable, 0) ||
        !::CreatePipe(&from_, &child_out, &inheritable, 0))
      return;
    // Only the child's ends are inherited.
    ::SetHandleInformation(to_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(from_, HANDLE_FLAG_INHERIT, 0);

    std::wstring command = L"\"" + beside_test(L"command_repl.exe").wstring() + L"\"";
    const auto roaming = temp / "roaming";
    std::error_code ignored;
    std::filesystem::create_directories(roaming, ignored);
    command += L" --roaming-dir \"" + roaming.wstring() + L"\"";
    for (const auto& arg : args) command += L" \"" + platform::win32::to_wide(arg).value() + L"\"";
    std::wstring environment;
    for (const wchar_t* e = ::GetEnvironmentStringsW(); *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring entry(e);
      if (entry.starts_with(L"TMP=") || entry.starts_with(L"TEMP=")) continue;
      environment += entry + L'\0';
    }
    environment += L"TMP=" + temp.wstring() + L'\0' + L"TEMP=" + temp.wstring() + L'\0' + L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                                nullptr, &startup, &process) != 0;
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
    if (started_) {
      process_ = process.hProcess;
      ::CloseHandle(process.hThread);
    }
  }
  ReplChild(const ReplChild&) = delete;
  ReplChild& operator=(const ReplChild&) = delete;
  ~ReplChild() {
    if (process_ != nullptr) {
      ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, 30000);
      ::CloseHandle(process_);
    }
    if (to_ != nullptr) ::CloseHandle(to_);
    if (from_ != nullptr) ::CloseHandle(from_);
  }

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] HANDLE process() const { return process_; }

  // The answer line to one request line (its line end dropped), or nullopt
  // when none came within a bound only a fault reaches.
  std::optional<std::string> call_line(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    if (!::WriteFile(to_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size())
      return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (answer.ends_with('\r')) answer.pop_back();
        return answer;
      }
      DWORD available = 0;
      if (!::PeekNamedPipe(from_, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
      if (available == 0) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!::ReadFile(from_, chunk.data(), available, &got, nullptr)) return std::nullopt;
      pending_.append(chunk.data(), got);
    }
  }

  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = call_line(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
    if (!answer) return nullptr;
    return nlohmann::json::parse(*answer, nullptr, false);
  }

  // Closes the input and answers the exit code once the driver has ended.
  std::optional<DWORD> finish() {
    ::CloseHandle(to_);
    to_ = nullptr;
    if (::WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  bool started_ = false;
  HANDLE process_ = nullptr;
  HANDLE to_ = nullptr;
  HANDLE from_ = nullptr;
  std::string pending_;
};

}  // namespace tenvar::win32_testing
