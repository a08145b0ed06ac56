/*
 * Wraps Windows CNG for two needs: filling a buffer from the system-preferred random generator,
 * and a one-shot SHA-1 of a byte string. Both refuse sizes a ULONG cannot hold, because the calls
 * take ULONG lengths.
 */
#include "commands/system_crypto.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <climits>

#include "commands/device_identity.hpp"

namespace tenvar::commands {

bool system_random(std::uint8_t* bytes, std::size_t size) {
  // The size is checked before the cast, so a size above ULONG_MAX fails rather than filling a
  // truncated count of bytes.
  return size <= ULONG_MAX &&
         BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::optional<Sha1Digest> sha1_digest(std::string_view bytes) {
  BCRYPT_ALG_HANDLE sha1 = nullptr;
  if (bytes.size() > ULONG_MAX ||
      !BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
    return std::nullopt;
  Sha1Digest digest{};
  // BCryptHash takes a non-const input pointer but only reads it.
  auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
  const bool hashed =
      BCRYPT_SUCCESS(::BCryptHash(sha1, nullptr, 0, input, static_cast<ULONG>(bytes.size()),
                                  digest.data(), static_cast<ULONG>(digest.size())));
  ::BCryptCloseAlgorithmProvider(sha1, 0);
  if (!hashed) return std::nullopt;
  return digest;
}

}  // namespace tenvar::commands
