/*
 * Reads the user SID from a token and builds a one-entry ACL and a security descriptor for that
 * user alone. token_user copies the SID out of its TokenUser buffer so it outlives that buffer,
 * and current_user applies it to this process's token. UserOnlyDescriptor wraps a protected DACL,
 * and init_for_current_user first builds and keeps its own list.
 */
#include "win32/security.hpp"

#include <utility>

#include "platform/os_error.hpp"
#include "win32/handle.hpp"

namespace tenvar::platform::win32 {

Result<Sid> token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The sizing call above is expected to fail; only a zero size means it truly did.
  if (size == 0) return fail(last_os_error_text());
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return fail(last_os_error_text());
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  Sid sid(length);
  if (!::CopySid(length, sid.data(), user->User.Sid)) return fail(last_os_error_text());
  return sid;
}

Result<Sid> current_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return fail(last_os_error_text());
  Handle token(raw);
  return token_user(token.get());
}

Result<std::vector<std::uint8_t>> user_only_acl(const Sid& user, DWORD access) {
  auto* sid = const_cast<std::uint8_t*>(user.data());
  // SidStart overlaps the SID, so its DWORD is subtracted: a 28-byte SID gives 8 + 12 - 4 + 28 =
  // 44.
  const DWORD size = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) +
                                        ::GetLengthSid(sid));
  std::vector<std::uint8_t> acl((size + 3) & ~DWORD{3});
  auto* list = reinterpret_cast<PACL>(acl.data());
  if (!::InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
      !::AddAccessAllowedAce(list, ACL_REVISION, access, sid))
    return fail(last_os_error_text());
  return acl;
}

Result<void> UserOnlyDescriptor::init(PACL acl) {
  if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return fail(last_os_error_text());
  // These attributes hold a pointer to descriptor_, and handles made with them are not inherited.
  attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
  return Ok{};
}

Result<void> UserOnlyDescriptor::init_for_current_user(DWORD access) {
  auto user = current_user();
  if (!user) return fail(user.error());
  auto acl = user_only_acl(*user, access);
  if (!acl) return fail(acl.error());
  // The descriptor points into acl_, so the list lives in the member before init.
  acl_ = std::move(*acl);
  return init(reinterpret_cast<PACL>(acl_.data()));
}

}  // namespace tenvar::platform::win32
