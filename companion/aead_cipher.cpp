/*
 * Supplies the companion's key material and a ChaCha20-Poly1305 cipher. A master key is derived
 * from the password, and a subkey per salt through HKDF-SHA1; salts are random. AeadCipher seals
 * and opens messages under a nonce counter that advances after each success. seal writes no nonce,
 * so both ends stay in step only if they process messages in the same order. A failing OpenSSL
 * call aborts, while open reports bad input as false.
 */
#include "aead_cipher.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tenvar::companion {
namespace {

// Deleter that frees the HKDF context when the unique_ptr leaves scope.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

int as_int(std::size_t n) { return static_cast<int>(n); }

// A failing primitive here means a broken OpenSSL, never bad input.
[[noreturn]] void crypto_broken(const char* what) {
  std::fprintf(stderr, "crypto failure: %s\n", what);
  std::abort();
}

}  // namespace

Key derive_master_key(std::string_view password) {
  Key key{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(password.data());
  // MD5, one round and no salt, sized by the chacha20 key length. The call returns the number of
  // key bytes it wrote, and anything but the key size aborts.
  if (EVP_BytesToKey(EVP_chacha20(), EVP_md5(), nullptr, bytes, as_int(password.size()), 1,
                     key.data(), nullptr) != static_cast<int>(k_key_size))
    crypto_broken("key derivation");
  return key;
}

Key derive_subkey(const Key& master, const Salt& salt) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // The info bytes exclude the string's terminating zero, hence sizeof(k_info) - 1 below.
  static constexpr unsigned char k_info[] = "ss-subkey";
  Key out{};
  std::size_t len = out.size();
  // The chain stops at the first call that does not return 1. The derived length must also equal
  // the key size, or the process aborts.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), as_int(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), master.data(), as_int(master.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), k_info, as_int(sizeof(k_info) - 1)) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    crypto_broken("hkdf");
  return out;
}

Salt random_salt() {
  Salt salt{};
  if (RAND_bytes(salt.data(), as_int(salt.size())) != 1) crypto_broken("random salt");
  return salt;
}

// The key is loaded into the context only here; later calls to start reset just the nonce and the
// direction.
AeadCipher::AeadCipher(const Key& subkey) : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, subkey.data(),
                                           nonce_.data(), 1) != 1)
    crypto_broken("chacha20-poly1305 init");
}

AeadCipher::~AeadCipher() { EVP_CIPHER_CTX_free(ctx_); }

// The moved-from cipher keeps a null context, which EVP_CIPHER_CTX_free ignores, so only one
// destructor frees it.
AeadCipher::AeadCipher(AeadCipher&& other) noexcept : ctx_(other.ctx_), nonce_(other.nonce_) {
  other.ctx_ = nullptr;
}

// The key stays in the context; only the nonce and direction are set again.
void AeadCipher::start(bool encrypt) {
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), encrypt ? 1 : 0) != 1)
    crypto_broken("chacha20-poly1305 nonce");
}

// The nonce counts up from its first byte, carrying into the next byte only on wrap. For example,
// {0xff, 0x00, ...} becomes {0x00, 0x01, ...}.
void AeadCipher::advance_nonce() {
  for (auto& byte : nonce_)
    if (++byte != 0) break;
}

// Appends plain.size() bytes of ciphertext and then the tag to out, keeping whatever out already
// held before them.
void AeadCipher::seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  start(true);
  std::size_t start = out.size();
  out.resize(start + plain.size() + k_tag_size);
  int written = 0;
  // Empty plaintext skips the update, so the output is the tag alone.
  if (!plain.empty() && (EVP_EncryptUpdate(ctx_, out.data() + start, &written, plain.data(),
                                           as_int(plain.size())) != 1 ||
                         static_cast<std::size_t>(written) != plain.size()))
    crypto_broken("seal");
  int tail = 0;
  // tail is not added to the offset: the tag is written directly after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx_, out.data() + start + plain.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, as_int(k_tag_size),
                          out.data() + start + plain.size()) != 1)
    crypto_broken("seal tag");
  // The nonce moves on only after a complete seal; every failure before this point aborts instead.
  advance_nonce();
}

// out must have room for sealed.size() minus the tag size. Input shorter than the tag is rejected
// before the nonce is touched.
bool AeadCipher::open(std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < k_tag_size) return false;
  std::size_t n = sealed.size() - k_tag_size;
  start(false);
  int written = 0;
  // Decrypted bytes reach out before the tag is checked, so out may hold unauthenticated data when
  // open returns false.
  if (n > 0 && EVP_DecryptUpdate(ctx_, out, &written, sealed.data(), as_int(n)) != 1) return false;
  std::array<std::uint8_t, k_tag_size> tag{};
  // The tag is taken from the last k_tag_size bytes of sealed.
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, as_int(k_tag_size), tag.data()) != 1)
    return false;
  int tail = 0;
  // The tag is verified here. On a mismatch open returns false and leaves the nonce unchanged, so
  // a rejected message does not shift the counter.
  if (EVP_DecryptFinal_ex(ctx_, out + written, &tail) != 1) return false;
  advance_nonce();
  return true;
}

}  // namespace tenvar::companion
