#include "aead_cipher.hpp"

// The cipher, key derivations and salts through OpenSSL (the Linux build).

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tenvar::companion {
namespace {

int as_int(std::size_t n) { return static_cast<int>(n); }

// A failing primitive here means a broken OpenSSL, never bad input.
[[noreturn]] void crypto_broken(const char* what) {
  std::fprintf(stderr, "crypto failure: %s\n", what);
  std::abort();
}

// Fetched once: the legacy EVP_chacha20_poly1305() handle would look the
// provider implementation up again on every context set-up.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) crypto_broken("chacha20-poly1305 fetch");
  return cipher;
}

// HKDF-SHA1 with the info fixed; key and salt are passed to each derivation.
class SubkeyKdf {
 public:
  SubkeyKdf() {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    ctx_ = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    static char k_digest[] = "SHA1";
    static unsigned char k_info[] = "ss-subkey";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, k_digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, k_info, sizeof(k_info) - 1),
        OSSL_PARAM_construct_end()};
    if (ctx_ == nullptr || EVP_KDF_CTX_set_params(ctx_, params) != 1) crypto_broken("hkdf");
  }
  ~SubkeyKdf() { EVP_KDF_CTX_free(ctx_); }
  SubkeyKdf(const SubkeyKdf&) = delete;
  SubkeyKdf& operator=(const SubkeyKdf&) = delete;

  Key derive(const Key& master, const Salt& salt) {
    // The parameters are copied by OpenSSL; the casts only satisfy its signature.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(master.data()), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_end()};
    Key out{};
    if (EVP_KDF_derive(ctx_, out.data(), out.size(), params) != 1) crypto_broken("hkdf");
    return out;
  }

 private:
  EVP_KDF_CTX* ctx_;
};

EVP_CIPHER_CTX* evp(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

}  // namespace

Key derive_master_key(std::string_view password) {
  Key key{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(password.data());
  if (EVP_BytesToKey(EVP_chacha20(), EVP_md5(), nullptr, bytes, as_int(password.size()), 1,
                     key.data(), nullptr) != static_cast<int>(k_key_size))
    crypto_broken("key derivation");
  return key;
}

Key derive_subkey(const Key& master, const Salt& salt) {
  thread_local SubkeyKdf kdf;
  return kdf.derive(master, salt);
}

Salt random_salt() {
  Salt salt{};
  if (RAND_bytes(salt.data(), as_int(salt.size())) != 1) crypto_broken("random salt");
  return salt;
}

AeadCipher::AeadCipher(const Key& subkey) : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr || EVP_CipherInit_ex2(evp(ctx_), chacha20_poly1305(), subkey.data(),
                                            nonce_.data(), 1, nullptr) != 1)
    crypto_broken("chacha20-poly1305 init");
}

AeadCipher::~AeadCipher() { EVP_CIPHER_CTX_free(evp(ctx_)); }

// The key stays in the context; only the nonce and direction are set again,
// which also resets the authenticator for the next message.
void AeadCipher::start(bool encrypt) {
  if (EVP_CipherInit_ex2(evp(ctx_), nullptr, nullptr, nonce_.data(), encrypt ? 1 : 0, nullptr) != 1)
    crypto_broken("chacha20-poly1305 nonce");
}

void AeadCipher::seal_to(std::span<const std::uint8_t> plain, std::uint8_t* out) {
  start(true);
  int written = 0;
  if (!plain.empty() &&
      (EVP_EncryptUpdate(evp(ctx_), out, &written, plain.data(), as_int(plain.size())) != 1 ||
       static_cast<std::size_t>(written) != plain.size()))
    crypto_broken("seal");
  int tail = 0;
  if (EVP_EncryptFinal_ex(evp(ctx_), out + plain.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(evp(ctx_), EVP_CTRL_AEAD_GET_TAG, as_int(k_tag_size),
                          out + plain.size()) != 1)
    crypto_broken("seal tag");
  advance_nonce();
}

bool AeadCipher::open(std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < k_tag_size) return false;
  std::size_t n = sealed.size() - k_tag_size;
  // Taken before an in-place decryption could touch anything near it.
  std::array<std::uint8_t, k_tag_size> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  start(false);
  int written = 0;
  if (n > 0 && EVP_DecryptUpdate(evp(ctx_), out, &written, sealed.data(), as_int(n)) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(evp(ctx_), EVP_CTRL_AEAD_SET_TAG, as_int(k_tag_size), tag.data()) != 1)
    return false;
  int tail = 0;
  if (EVP_DecryptFinal_ex(evp(ctx_), out + written, &tail) != 1) return false;
  advance_nonce();
  return true;
}

}  // namespace tenvar::companion
