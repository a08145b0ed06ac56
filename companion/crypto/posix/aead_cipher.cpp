#include "aead_cipher.hpp"

// The cipher, key derivations and salts through OpenSSL (the Linux build).

// The digests go through their direct functions: an EVP digest fetch builds
// every digest method of the provider first, a cost at every start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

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

// HKDF-SHA1 (RFC 5869) with the info fixed, as HMACs over plain SHA-1:
// OpenSSL's HKDF fetches and frees a MAC and its contexts on every
// derivation, which was most of a new connection's user time. Both expand
// blocks share the key's padded states, hashed once.
class SubkeyKdf {
 public:
  Key derive(const Key& master, const Salt& salt) {
    static constexpr std::uint8_t k_info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    const std::uint8_t one = 1, two = 2;
    Digest prk, t1, t2;
    HmacKey extract(salt);
    extract.mac({{master}}, prk);
    HmacKey expand(prk);
    expand.mac({{k_info}, {&one, 1}}, t1);
    expand.mac({{t1}, {k_info}, {&two, 1}}, t2);
    Key out{};
    auto at = std::copy(t1.begin(), t1.end(), out.begin());
    std::copy_n(t2.begin(), out.size() - t1.size(), at);
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(t1.data(), t1.size());
    OPENSSL_cleanse(t2.data(), t2.size());
    return out;
  }

 private:
  using Digest = std::array<std::uint8_t, SHA_DIGEST_LENGTH>;
  // HMAC-SHA1 with the inner and outer pads of one key (shorter than a block)
  // already hashed.
  class HmacKey {
   public:
    explicit HmacKey(std::span<const std::uint8_t> key) {
      std::array<std::uint8_t, SHA_CBLOCK> pad{};
      std::copy(key.begin(), key.end(), pad.begin());
      for (auto& byte : pad) byte ^= 0x36;
      start(inner_, pad);
      for (auto& byte : pad) byte ^= 0x36 ^ 0x5c;
      start(outer_, pad);
      OPENSSL_cleanse(pad.data(), pad.size());
    }
    ~HmacKey() {
      OPENSSL_cleanse(&inner_, sizeof inner_);
      OPENSSL_cleanse(&outer_, sizeof outer_);
    }
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;

    void mac(std::initializer_list<std::span<const std::uint8_t>> parts, Digest& out) const {
      SHA_CTX ctx = inner_;
      bool ok = true;
      for (auto part : parts) ok = ok && SHA1_Update(&ctx, part.data(), part.size()) == 1;
      Digest inner;
      ok = ok && SHA1_Final(inner.data(), &ctx) == 1;
      ctx = outer_;
      ok = ok && SHA1_Update(&ctx, inner.data(), inner.size()) == 1 &&
           SHA1_Final(out.data(), &ctx) == 1;
      if (!ok) crypto_broken("hkdf");
    }

   private:
    static void start(SHA_CTX& ctx, std::span<const std::uint8_t> pad) {
      if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, pad.data(), pad.size()) != 1)
        crypto_broken("hkdf");
    }
    SHA_CTX inner_{};
    SHA_CTX outer_{};
  };
};

EVP_CIPHER_CTX* evp(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

}  // namespace

// EVP_BytesToKey with MD5, no salt and one round: D1 = MD5(password),
// D2 = MD5(D1 || password), the key is D1 || D2.
Key derive_master_key(std::string_view password) {
  Key key{};
  std::array<std::uint8_t, MD5_DIGEST_LENGTH> block{};
  MD5_CTX ctx;
  for (std::size_t at = 0; at < key.size(); at += block.size()) {
    bool ok = MD5_Init(&ctx) == 1;
    if (at > 0) ok = ok && MD5_Update(&ctx, block.data(), block.size()) == 1;
    ok = ok && MD5_Update(&ctx, password.data(), password.size()) == 1 &&
         MD5_Final(block.data(), &ctx) == 1;
    if (!ok) crypto_broken("key derivation");
    std::copy_n(block.begin(), std::min(block.size(), key.size() - at), key.begin() + at);
  }
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return key;
}

Key derive_subkey(const Key& master, const Salt& salt) { return SubkeyKdf{}.derive(master, salt); }

// Straight from the kernel's generator: OpenSSL's DRBG costs more per call
// (locks, parameter lookups, a fork check) than the whole system call.
Salt random_salt() {
  Salt salt{};
  std::size_t got = 0;
  while (got < salt.size()) {
    ssize_t n = ::getrandom(salt.data() + got, salt.size() - got, 0);
    if (n < 0 && errno != EINTR) crypto_broken("random salt");
    if (n > 0) got += static_cast<std::size_t>(n);
  }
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

bool AeadCipher::decrypt(std::span<const std::uint8_t> sealed, std::size_t n, const Tag& tag,
                         std::uint8_t* out) {
  int written = 0;
  if (n > 0 && EVP_DecryptUpdate(evp(ctx_), out, &written, sealed.data(), as_int(n)) != 1)
    return false;
  // SET_TAG only reads the tag; the call's pointer is not const.
  if (EVP_CIPHER_CTX_ctrl(evp(ctx_), EVP_CTRL_AEAD_SET_TAG, as_int(k_tag_size),
                          const_cast<std::uint8_t*>(tag.data())) != 1)
    return false;
  int tail = 0;
  return EVP_DecryptFinal_ex(evp(ctx_), out + written, &tail) == 1;
}

}  // namespace tenvar::companion
