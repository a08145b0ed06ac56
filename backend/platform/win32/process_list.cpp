#include "platform/process_list.hpp"

#include <windows.h>

#include <tlhelp32.h>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"
#include "win32/handle.hpp"
#include "win32/security.hpp"

namespace tenvar::platform {
namespace {

// Another user's process cannot be opened for its token; that counts as not ours.
bool runs_as(std::uint32_t pid, const win32::Sid& user) {
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return false;
  win32::Handle token(raw);
  auto owner = win32::token_user(token.get());
  return owner && ::EqualSid(owner->data(), const_cast<std::uint8_t*>(user.data()));
}

}  // namespace

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

std::vector<ProcessEntry> snapshot_processes() {
  std::vector<ProcessEntry> entries;
  const auto user = win32::current_user();
  win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    // The idle process (0) is no program one could kill.
    if (entry.th32ProcessID == 0) continue;
    entries.push_back(ProcessEntry{entry.th32ProcessID, win32::to_utf8_lossy(entry.szExeFile),
                                   entry.th32ParentProcessID,
                                   user && runs_as(entry.th32ProcessID, *user)});
  }
  return entries;
}

Result<void> kill_process(std::uint32_t pid) {
  if (pid == 0) return fail(os_error_text(ERROR_INVALID_PARAMETER));
  win32::Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return fail(last_os_error_text());
  if (!::TerminateProcess(process.get(), 1)) {
    // Access is denied to a process that is already ending; that one counts as killed.
    const DWORD error = ::GetLastError();
    if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0)
      return fail(os_error_text(static_cast<int>(error)));
  }
  // Termination is asynchronous; the caller expects the process gone on return.
  switch (::WaitForSingleObject(process.get(), 2000)) {
    case WAIT_OBJECT_0:
      return Ok{};
    case WAIT_TIMEOUT:
      return fail(os_error_text(ERROR_TIMEOUT));
    default:
      return fail(last_os_error_text());
  }
}

}  // namespace tenvar::platform
