/*
 * Fills buffers with random bytes from OpenSSL and computes SHA-1 digests through EVP, reporting
 * failure as false or nullopt instead of throwing.
 */
#include "commands/system_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "commands/device_identity.hpp"

namespace tenvar::commands {

bool system_random(std::uint8_t* bytes, std::size_t size) {
  // RAND_bytes takes an int, so larger sizes fail outright instead of being truncated.
  return size <= static_cast<std::size_t>(INT_MAX) &&
         RAND_bytes(bytes, static_cast<int>(size)) == 1;
}

std::optional<Sha1Digest> sha1_digest(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != Sha1Digest{}.size())
    return std::nullopt;
  Sha1Digest out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace tenvar::commands
