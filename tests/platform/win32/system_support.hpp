#pragma once

// What the platform tests need of Windows itself.

#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/job.hpp"
#include "platform/owned_handle.hpp"
#include "win32/descriptor.hpp"
#include "win32/security.hpp"

namespace tenvar::platform_testing {

inline constexpr bool k_windows = true;
inline constexpr const char* k_program_suffix = ".exe";

// The status a forced kill leaves, and the child's own code when a write into
// its closed pipe fails.
inline constexpr std::int32_t k_killed_status = 1;
inline constexpr std::int32_t k_broken_pipe_status = 101;

// A failed binding's diagnostic: the failed call and the process.
inline std::string bind_failure_message(std::uint32_t pid, const platform::JobFailure& failure) {
  return std::string(failure.step == platform::JobStep::assign ? "AssignProcessToJobObject"
                                                               : "OpenProcess") +
         " failed for PID " + std::to_string(pid);
}

// The system's numbers for the failures the contract names.
namespace errors {
inline constexpr int not_found = ERROR_FILE_NOT_FOUND;
inline constexpr int path_not_found = ERROR_PATH_NOT_FOUND;
inline constexpr int invalid_argument = ERROR_INVALID_PARAMETER;
inline constexpr int too_long = ERROR_FILENAME_EXCED_RANGE;
inline constexpr int no_such_process = ERROR_INVALID_PARAMETER;
inline constexpr int link_refused = ERROR_CANT_ACCESS_FILE;
inline constexpr int a_folder = ERROR_ACCESS_DENIED;
inline constexpr int a_folder_under_wine = ERROR_INVALID_HANDLE;
inline constexpr int not_executable = ERROR_BAD_EXE_FORMAT;  // no execute bit here
inline constexpr int not_a_program = ERROR_BAD_EXE_FORMAT;
inline constexpr int access_denied = ERROR_ACCESS_DENIED;
}  // namespace errors

// Two programs of the system folder, and that folder.
inline constexpr const char* k_system_tools[] = {"reg", "rundll32"};
inline std::filesystem::path system_folder() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, length));
}

// A program every system has on its PATH.
inline constexpr const char* k_program_on_path = "cmd.exe";

inline std::uint32_t own_pid() { return ::GetCurrentProcessId(); }

// Ids are multiples of four and never this large.
inline std::uint32_t unused_pid() { return 0xFFFFFFF0u; }

// Makes a symbolic link, or answers false where the system cannot (Wine 8
// reports success but makes none).
inline bool make_link(const std::filesystem::path& link, const std::filesystem::path& target,
                      bool folder) {
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0))
    return false;
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether links can be made here at all, tried once in the temporary folder.
inline bool makes_links() {
  static const bool answer = [] {
    wchar_t folder[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, folder);
    const std::filesystem::path base =
        std::filesystem::path(folder) / ("tenvar-link-probe-" + std::to_string(own_pid()));
    const auto target = base.wstring() + L".target";
    const auto link = base.wstring() + L".link";
    {
      HANDLE file =
          ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }
    const bool made = make_link(link, target, false);
    ::DeleteFileW(link.c_str());
    ::DeleteFileW(target.c_str());
    return made;
  }();
  return answer;
}

inline void set_environment(const char* name, const std::string& value) {
  ::SetEnvironmentVariableA(name, value.c_str());
}
inline void unset_environment(const char* name) { ::SetEnvironmentVariableA(name, nullptr); }
inline void set_last_error(int code) { ::SetLastError(static_cast<DWORD>(code)); }

// The size of the calling thread's stack.
inline std::size_t current_stack_size() {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  return high - low;
}

// What a start could leak here: handles; nothing where the system counts
// none (Wine 8 answers 0, which no running process has).
inline std::optional<std::size_t> open_handle_count() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count) || count == 0) return std::nullopt;
  return count;
}

// An ended process goes with its last handle here, so nothing is left to
// collect; open_handle_count() sees what a start leaves open.
inline std::vector<std::uint32_t> leftover_children() { return {}; }

// A process handle of our own, for watching a process by id.
class Watch {
 public:
  explicit Watch(std::uint32_t pid)
      : handle_(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  [[nodiscard]] bool valid() const { return handle_ != nullptr; }
  [[nodiscard]] bool ended_within(int milliseconds) const {
    return ::WaitForSingleObject(handle_, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
  }
  // The exit code of a process that ended.
  [[nodiscard]] std::optional<std::int32_t> collect() const {
    if (!ended_within(30000)) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle_, &code)) return std::nullopt;
    return static_cast<std::int32_t>(code);
  }

 private:
  HANDLE handle_;
};

// Waits for a child's end without looking through its Child.
inline bool wait_unobserved(std::uint32_t pid) { return Watch(pid).ended_within(30000); }

// There is no reaping here: an ended child answered is one that has ended.
inline bool collected(std::uint32_t pid) {
  Watch watch(pid);
  return !watch.valid() || watch.ended_within(0);
}

// Orphans are nobody's to collect here: nothing to arrange.
class Adopter {
 public:
  Adopter() noexcept {}  // NOLINT(modernize-use-equals-default): a guard, never unused
};

// An inheritable handle of the parent's that no redirection names.
class InheritableHandle {
 public:
  InheritableHandle() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    event_ = ::CreateEventW(&inherit, TRUE, TRUE, nullptr);
  }
  ~InheritableHandle() {
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  InheritableHandle(const InheritableHandle&) = delete;
  InheritableHandle& operator=(const InheritableHandle&) = delete;
  [[nodiscard]] bool valid() const { return event_ != nullptr; }
  [[nodiscard]] std::string value() const {
    return std::to_string(reinterpret_cast<std::uintptr_t>(event_));
  }

 private:
  HANDLE event_ = nullptr;
};

// Starts `program` with `args` the plain way that lets every inheritable
// handle through, and answers its exit code.
inline int run_inheriting_everything(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& arg : args) line += L" " + std::wstring(arg.begin(), arg.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info))
    return -1;
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

// Puts a pipe holding `text` (and then its end) on this process's standard
// input while it lives.
class StdinHolding {
 public:
  explicit StdinHolding(const std::string& text) : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    EXPECT_TRUE(::CreatePipe(&read_end_, &write_end, &inherit, 0));
    DWORD written = 0;
    EXPECT_TRUE(
        ::WriteFile(write_end, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    EXPECT_EQ(written, text.size());
    ::CloseHandle(write_end);
    ::SetStdHandle(STD_INPUT_HANDLE, read_end_);
  }
  ~StdinHolding() {
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    ::CloseHandle(read_end_);
  }
  StdinHolding(const StdinHolding&) = delete;
  StdinHolding& operator=(const StdinHolding&) = delete;

 private:
  HANDLE saved_;
  HANDLE read_end_ = nullptr;
};

// The status a kill-on-close job ends a child with is the system's choice.
inline constexpr std::optional<std::int32_t> k_job_killed_status;

// Whether a process sits in a job.
inline std::optional<bool> job_membership(std::uint32_t pid) {
  // IsProcessInJob needs PROCESS_QUERY_INFORMATION under Wine.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  EXPECT_NE(process, nullptr) << ::GetLastError();
  if (process == nullptr) return std::nullopt;
  BOOL in = FALSE;
  EXPECT_TRUE(::IsProcessInJob(process, nullptr, &in)) << ::GetLastError();
  ::CloseHandle(process);
  return in != FALSE;
}

// A child cannot list its handles here; ChildInheritsOnlyTheHandlesChosenForIt
// probes them one by one instead.
inline std::vector<std::string> descriptor_probe() { return {}; }
inline std::string standard_descriptors_only() { return ""; }

// Files and folders: the rights the contract speaks of, in this system's terms.
// The temporary folder's variable.
inline constexpr const char* k_temp_variables[] = {"TMP"};
inline std::string private_temp_name() { return "tenvar"; }
inline constexpr const char* k_open_to_others_text = "is open to other users (S-1-1-0)";
inline constexpr const char* k_link_text = "is a link";

// There is no creation mask here.
class CreationMaskCleared {
 public:
  CreationMaskCleared() noexcept {}  // NOLINT(modernize-use-equals-default): a guard, never unused
};

// Its access shows in what others may do with the file meanwhile.
inline void expect_output_handle(const platform::OwnedHandle& file) {
  EXPECT_NE(platform::win32::native(file), nullptr);
}

inline bool write_through(const platform::OwnedHandle& file, const std::string& text) {
  DWORD written = 0;
  return ::WriteFile(platform::win32::native(file), text.data(), static_cast<DWORD>(text.size()),
                     &written, nullptr) &&
         written == text.size();
}

// The allow entries of an object's DACL.
struct Access {
  std::vector<std::pair<platform::win32::Sid, DWORD>> allowed;
};

inline Access access_of(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Access access;
  const DWORD got = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(got, static_cast<DWORD>(ERROR_SUCCESS));
  if (got != ERROR_SUCCESS) return access;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) continue;
    if (static_cast<ACE_HEADER*>(raw)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    access.allowed.emplace_back(platform::win32::Sid(bytes, bytes + ::GetLengthSid(sid)),
                                ace->Mask);
  }
  ::LocalFree(descriptor);
  return access;
}

// The user has full access and nobody else is let in, but for the system and
// the administrators, who may enter anything anyway. (Wine keeps no access
// lists: it answers one made from the file's mode, with the system added.)
inline void expect_users_alone(const std::filesystem::path& path) {
  SCOPED_TRACE(path.string());
  const auto user = platform::win32::current_user();
  ASSERT_TRUE(user);
  const Access access = access_of(path);
  bool user_in = false;
  for (const auto& [sid, mask] : access.allowed) {
    auto* raw = const_cast<std::uint8_t*>(sid.data());
    if (sid == *user) {
      user_in = (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
      continue;
    }
    EXPECT_TRUE(::IsWellKnownSid(raw, WinLocalSystemSid) ||
                ::IsWellKnownSid(raw, WinBuiltinAdministratorsSid))
        << "an entry for another";
  }
  EXPECT_TRUE(user_in);
}

inline platform::win32::Sid everyone() {
  platform::win32::Sid sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

// A folder or file whose DACL lets everyone in with `rights`, beside the user.
inline void open_to_everyone_with(const std::filesystem::path& path, DWORD rights) {
  const platform::win32::Sid world = everyone();
  const platform::win32::Sid user = platform::win32::current_user().value();
  std::vector<std::uint8_t> storage(1024);
  auto* acl = reinterpret_cast<PACL>(storage.data());
  ASSERT_TRUE(::InitializeAcl(acl, static_cast<DWORD>(storage.size()), ACL_REVISION));
  ASSERT_TRUE(::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                                    const_cast<std::uint8_t*>(user.data())));
  ASSERT_TRUE(
      ::AddAccessAllowedAce(acl, ACL_REVISION, rights, const_cast<std::uint8_t*>(world.data())));
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

// Lets everyone in with all rights, or only to read (and enter) it.
inline void open_to_everyone(const std::filesystem::path& path, bool writable = true) {
  open_to_everyone_with(path, writable ? GENERIC_ALL : FILE_GENERIC_READ | FILE_GENERIC_EXECUTE);
}

// Whether a folder's rights set after its creation stick: Wine widens a
// folder's rights when told but never narrows them.
inline bool narrowing_sticks() {
  wchar_t folder[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, folder);
  const auto probe =
      std::filesystem::path(folder) / ("tenvar-narrow-probe-" + std::to_string(own_pid()));
  std::filesystem::create_directory(probe);
  open_to_everyone_with(probe, FILE_GENERIC_READ);
  auto narrow =
      platform::win32::user_only_acl(platform::win32::current_user().value(), FILE_ALL_ACCESS)
          .value();
  ::SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, reinterpret_cast<PACL>(narrow.data()), nullptr);
  const auto left = access_of(probe).allowed;
  std::filesystem::remove(probe);
  return std::none_of(left.begin(), left.end(),
                      [](const auto& entry) { return entry.first == everyone(); });
}

}  // namespace tenvar::platform_testing
