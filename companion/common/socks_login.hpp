#pragma once

// The user name and password (RFC 1929) a SOCKS5 front may demand of every
// client: the -zrkapi helper makes one for each request, so that its loopback
// front serves no other local user.

#include <string>

namespace tenvar::companion {

struct SocksLogin {
  std::string user;      // 1 to 255 bytes
  std::string password;  // 1 to 255 bytes; never logged
};

// Compares in a time that does not depend on where they differ.
[[nodiscard]] bool same_login(const SocksLogin& a, const SocksLogin& b);

}  // namespace tenvar::companion
