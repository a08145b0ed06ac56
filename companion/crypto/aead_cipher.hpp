#pragma once

// The tunnel's AEAD primitive: chacha20-ietf-poly1305 with a per-direction
// subkey and a little-endian counter nonce that advances after every use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tenvar::companion {

inline constexpr std::size_t k_key_size = 32;
inline constexpr std::size_t k_salt_size = 32;
inline constexpr std::size_t k_nonce_size = 12;
inline constexpr std::size_t k_tag_size = 16;

using Key = std::array<std::uint8_t, k_key_size>;
using Salt = std::array<std::uint8_t, k_salt_size>;

// The master key from the password, as the protocol fixes it (MD5 chain,
// no salt, one round).
[[nodiscard]] Key derive_master_key(std::string_view password);

// HKDF-SHA1 over the master key with the session salt and "ss-subkey".
// Each thread keeps one ready HKDF context, so a new connection pays only
// for the derivation itself.
[[nodiscard]] Key derive_subkey(const Key& master, const Salt& salt);

[[nodiscard]] Salt random_salt();

// One per direction and session; not copyable, holds the crypto library's
// cipher handle (posix/aead_cipher.cpp or win32/aead_cipher.cpp).
class AeadCipher {
 public:
  explicit AeadCipher(const Key& subkey);
  ~AeadCipher();
  AeadCipher(AeadCipher&& other) noexcept;
  AeadCipher& operator=(AeadCipher&&) = delete;
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // Appends ciphertext and tag of `plain` to `out`.
  void seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);

  // Writes ciphertext and tag of `plain` to `out`, which has room for
  // plain.size() + k_tag_size bytes; `out` may be plain.data() (in place).
  void seal_to(std::span<const std::uint8_t> plain, std::uint8_t* out);

  // Writes the plaintext of `sealed` (ciphertext + tag) to `out`, which has
  // room for sealed.size() - k_tag_size bytes and may be sealed.data() (in
  // place); false when the tag is wrong.
  [[nodiscard]] bool open(std::span<const std::uint8_t> sealed, std::uint8_t* out);

 private:
  using Tag = std::array<std::uint8_t, k_tag_size>;
  void advance_nonce();
  void start(bool encrypt);
  // The library's half of open(): the first `n` bytes of `sealed` decrypted
  // to `out` (perhaps in place) and checked against `tag`, after start(false).
  [[nodiscard]] bool decrypt(std::span<const std::uint8_t> sealed, std::size_t n, const Tag& tag,
                             std::uint8_t* out);
  void* ctx_;  // the library's handle, keyed once
  std::array<std::uint8_t, k_nonce_size> nonce_{};
};

}  // namespace tenvar::companion
