#include "aead_cipher.hpp"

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

}  // namespace tenvar::companion
