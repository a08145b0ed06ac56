#pragma once

// The user this application runs as, and access lists for that user alone.

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/result.hpp"

namespace tenvar::platform::win32 {

// A SID in storage of its own.
using Sid = std::vector<std::uint8_t>;

// The user of `token`'s (TokenUser).
[[nodiscard]] Result<Sid> token_user(HANDLE token);

// The user of this process's token.
[[nodiscard]] Result<Sid> current_user();

// An ACL with one entry: `access` for `user`.
[[nodiscard]] Result<std::vector<std::uint8_t>> user_only_acl(const Sid& user, DWORD access);

// A security descriptor whose protected DACL is `acl` (kept by the caller):
// nothing is inherited from the folder, and nobody else is let in.
class UserOnlyDescriptor {
 public:
  UserOnlyDescriptor() = default;
  // The attributes point at the descriptor inside.
  UserOnlyDescriptor(const UserOnlyDescriptor&) = delete;
  UserOnlyDescriptor& operator=(const UserOnlyDescriptor&) = delete;

  [[nodiscard]] Result<void> init(PACL acl);
  // The same over a list of its own: `access` for the user of this process.
  [[nodiscard]] Result<void> init_for_current_user(DWORD access);
  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }

 private:
  std::vector<std::uint8_t> acl_;  // the list init_for_current_user made
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace tenvar::platform::win32
