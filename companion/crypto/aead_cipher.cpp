#include "aead_cipher.hpp"

#include <algorithm>

// The parts that do not depend on the crypto library.

namespace tenvar::companion {

AeadCipher::AeadCipher(AeadCipher&& other) noexcept : ctx_(other.ctx_), nonce_(other.nonce_) {
  other.ctx_ = nullptr;
}

void AeadCipher::advance_nonce() {
  for (auto& byte : nonce_)
    if (++byte != 0) break;
}

void AeadCipher::seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  out.resize(at + plain.size() + k_tag_size);
  seal_to(plain, out.data() + at);
}

bool AeadCipher::open(std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < k_tag_size) return false;
  std::size_t n = sealed.size() - k_tag_size;
  // Taken before an in-place decryption could touch anything near it.
  Tag tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  start(false);
  if (!decrypt(sealed, n, tag, out)) return false;
  advance_nonce();
  return true;
}

}  // namespace tenvar::companion
