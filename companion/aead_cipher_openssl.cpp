#include "aead_cipher.hpp"

// The cipher, key derivations and salts through OpenSSL (the Linux build).

#include <openssl/crypto.h>
#include <openssl/evp.h>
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

// HKDF-SHA1 (RFC 5869) with the info fixed, as HMACs over one reused digest
// context: OpenSSL's HKDF fetches and frees a MAC and its contexts on every
// derivation, which was most of a new connection's user time.
class SubkeyKdf {
 public:
  SubkeyKdf() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || ctx_ == nullptr) crypto_broken("sha1");
  }
  ~SubkeyKdf() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  SubkeyKdf(const SubkeyKdf&) = delete;
  SubkeyKdf& operator=(const SubkeyKdf&) = delete;

  Key derive(const Key& master, const Salt& salt) {
    static constexpr std::uint8_t k_info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    const std::uint8_t one = 1, two = 2;
    Digest prk, t1, t2;
    hmac(salt, {{master}}, prk);                 // extract
    hmac(prk, {{k_info}, {&one, 1}}, t1);        // expand, block 1
    hmac(prk, {{t1}, {k_info}, {&two, 1}}, t2);  // block 2
    Key out{};
    auto at = std::copy(t1.begin(), t1.end(), out.begin());
    std::copy_n(t2.begin(), out.size() - t1.size(), at);
    OPENSSL_cleanse(prk.data(), prk.size());
    return out;
  }

 private:
  using Digest = std::array<std::uint8_t, 20>;
  // HMAC-SHA1 of the parts, in order; keys here are shorter than a block.
  void hmac(std::span<const std::uint8_t> key,
            std::initializer_list<std::span<const std::uint8_t>> parts, Digest& out) {
    std::array<std::uint8_t, 64> pad{};
    std::copy(key.begin(), key.end(), pad.begin());
    for (auto& byte : pad) byte ^= 0x36;
    Digest inner;
    digest({{pad}}, parts, inner);
    for (auto& byte : pad) byte ^= 0x36 ^ 0x5c;
    digest({{pad}}, {{inner}}, out);
    OPENSSL_cleanse(pad.data(), pad.size());
  }
  void digest(std::initializer_list<std::span<const std::uint8_t>> head,
              std::initializer_list<std::span<const std::uint8_t>> parts, Digest& out) {
    unsigned int size = 0;
    bool ok = EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1;
    for (auto part : head) ok = ok && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
    for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
    if (!ok || EVP_DigestFinal_ex(ctx_, out.data(), &size) != 1 || size != out.size())
      crypto_broken("hkdf");
  }
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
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
