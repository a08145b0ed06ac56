#include "socks_login.hpp"

#include <cstddef>

namespace tenvar::companion {
namespace {

bool same_text(const std::string& a, const std::string& b) {
  // Lengths are no secret; the bytes are compared all through.
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

}  // namespace

bool same_login(const SocksLogin& a, const SocksLogin& b) {
  const bool user = same_text(a.user, b.user);
  const bool password = same_text(a.password, b.password);
  return user && password;
}

}  // namespace tenvar::companion
