#include "platform/temp_dir.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"
#include "win32/handle.hpp"
#include "win32/security.hpp"

namespace tenvar::platform {
namespace {

std::string where(const std::filesystem::path& dir, const char* then = " ") {
  return "folder " + win32::to_utf8_lossy(dir.wstring()) + then;
}

// The system and the machine's administrators may enter any folder anyway;
// everyone else must be kept out.
bool may_be_let_in(PSID sid, PSID user) {
  if (::EqualSid(sid, user)) return true;
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = win32::to_utf8_lossy(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

// GetTempPathW: TMP, else TEMP, else USERPROFILE, else the Windows folder.
std::filesystem::path temp_dir() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return std::filesystem::path(L"C:\\Windows\\Temp");
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length);
  }
  // The system ends it with a separator; a folder path here never does.
  while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
  return std::filesystem::path(buffer);
}

// The user's temporary folder is already the user's own, unlike /tmp.
std::filesystem::path private_temp_dir() { return temp_dir() / L"tenvar"; }

std::filesystem::path private_temp_dir_unmade() { return private_temp_dir(); }

namespace {

// What the check and the narrowing look at: the entry itself, its owner, and
// who else its access list lets in.
struct Inspection {
  win32::Handle folder;  // the entry itself, open for reading its security
  bool link = false;
  bool directory = false;
  std::string owner;   // the owner's SID, empty when it is the user
  std::string reader;  // the first other SID let in at all, empty when none
  bool others_write = false;
};

// Rights that let someone change what the folder holds or who may enter it.
constexpr DWORD k_write_rights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                 FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC |
                                 WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

Result<Inspection> inspect_handle(const std::filesystem::path& dir, win32::Handle folder,
                                  const win32::Sid& user) {
  Inspection seen;
  seen.folder = std::move(folder);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(seen.folder.get(), &info))
    return fail(where(dir, ": ") + last_os_error_text());
  seen.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  seen.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (seen.link || !seen.directory) return seen;

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(seen.folder.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return fail(where(dir, ": ") + os_error_text(static_cast<int>(got)));
  struct Release {
    PSECURITY_DESCRIPTOR descriptor;
    ~Release() { ::LocalFree(descriptor); }
  } release{descriptor};
  auto* self = const_cast<std::uint8_t*>(user.data());
  if (owner == nullptr || !::EqualSid(owner, self))
    seen.owner = owner == nullptr ? std::string("none") : sid_text(owner);
  if (dacl == nullptr) {  // no list at all lets everyone do anything
    seen.reader = "no access list";
    seen.others_write = true;
    return seen;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return fail(where(dir, ": ") + last_os_error_text());
    if (static_cast<const ACE_HEADER*>(raw)->AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;  // denials keep people out
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    if (ace->Mask == 0 || may_be_let_in(sid, self)) continue;
    if (seen.reader.empty()) seen.reader = sid_text(sid);
    if ((ace->Mask & k_write_rights) != 0) seen.others_write = true;
  }
  return seen;
}

Result<Inspection> inspect(const std::filesystem::path& dir, const win32::Sid& user) {
  win32::Handle folder(::CreateFileW(
      dir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder) return fail(where(dir, ": ") + last_os_error_text());
  return inspect_handle(dir, std::move(folder), user);
}

Result<void> judge(const std::filesystem::path& dir, const Inspection& seen) {
  if (seen.link) return fail(where(dir) + "is a link");
  if (!seen.directory) return fail(where(dir) + "is not a folder");
  if (!seen.owner.empty()) return fail(where(dir) + "belongs to another user (" + seen.owner + ")");
  if (!seen.reader.empty())
    return fail(where(dir) + "is open to other users (" + seen.reader + ")");
  return Ok{};
}

// A protected list with one entry, full access for the user, that what is
// made inside inherits.
Result<std::vector<std::uint8_t>> folder_acl(const win32::Sid& user) {
  auto acl = win32::user_only_acl(user, FILE_ALL_ACCESS);
  if (!acl) return fail(acl.error());
  ACCESS_ALLOWED_ACE* ace = nullptr;
  if (!::GetAce(reinterpret_cast<PACL>(acl->data()), 0, reinterpret_cast<void**>(&ace)))
    return fail(last_os_error_text());
  ace->Header.AceFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  return acl;
}

}  // namespace

Result<void> check_private_dir(const std::filesystem::path& dir) {
  auto user = win32::current_user();
  if (!user) return fail(user.error());
  auto seen = inspect(dir, *user);
  if (!seen) return fail(seen.error());
  return judge(dir, *seen);
}

Result<void> ensure_private_dir(const std::filesystem::path& dir, bool narrow_readable) {
  auto user = win32::current_user();
  if (!user) return fail(user.error());
  auto acl = folder_acl(*user);
  if (!acl) return fail(acl.error());
  auto* list = reinterpret_cast<PACL>(acl->data());

  if (::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD missing = ::GetLastError();
    if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND)
      return fail(where(dir, ": ") + os_error_text(static_cast<int>(missing)));
    if (dir.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec) return fail(where(dir.parent_path(), ": ") + ec.message());
    }
    win32::UserOnlyDescriptor descriptor;
    if (auto made = descriptor.init(list); !made) return fail(made.error());
    // ERROR_ALREADY_EXISTS: someone made it meanwhile; the check below decides.
    if (!::CreateDirectoryW(dir.c_str(), descriptor.attributes()) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
      return fail(where(dir, ": ") + last_os_error_text());
  }
  auto seen = inspect(dir, *user);
  if (!seen) return fail(seen.error());
  // Nobody else could have written into it: safe to keep, for us alone.
  if (narrow_readable && !seen->link && seen->directory && seen->owner.empty() &&
      !seen->reader.empty() && !seen->others_write) {
    // By name (Wine ignores the handle form on folders). Should a link be
    // swapped in meanwhile, the narrowing only ever takes rights away, and the
    // second look, through the handle of the entry itself, still refuses.
    const DWORD set =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, list, nullptr);
    if (set != ERROR_SUCCESS) return fail(where(dir, ": ") + os_error_text(static_cast<int>(set)));
    auto again = inspect_handle(dir, std::move(seen->folder), *user);
    if (!again) return fail(again.error());
    return judge(dir, *again);
  }
  return judge(dir, *seen);
}

}  // namespace tenvar::platform
