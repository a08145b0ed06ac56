#include "aead_cipher.hpp"

// The cipher, key derivations and salts through libgcrypt (the Windows build,
// where OpenSSL is not packaged for the cross compiler).

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tenvar::companion {
namespace {

constexpr unsigned k_sha1_size = 20;

// A failing primitive here means a broken libgcrypt, never bad input.
[[noreturn]] void crypto_broken(const char* what) {
  std::fprintf(stderr, "crypto failure: %s\n", what);
  std::abort();
}

// libgcrypt must be initialised once before any other call.
void ready() {
  static const bool started = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  if (!started) crypto_broken("libgcrypt version");
}

gcry_cipher_hd_t handle(void* ctx) { return static_cast<gcry_cipher_hd_t>(ctx); }

// HMAC-SHA1 through one handle per thread; the key is set for every use.
class Hmac {
 public:
  Hmac() {
    ready();
    if (gcry_md_open(&md_, GCRY_MD_SHA1, GCRY_MD_FLAG_HMAC) != 0) crypto_broken("hmac");
  }
  ~Hmac() { gcry_md_close(md_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void start(std::span<const std::uint8_t> key) {
    gcry_md_reset(md_);
    if (gcry_md_setkey(md_, key.data(), key.size()) != 0) crypto_broken("hmac key");
  }
  void add(std::span<const std::uint8_t> data) { gcry_md_write(md_, data.data(), data.size()); }
  void finish(std::uint8_t* out) {
    const unsigned char* digest = gcry_md_read(md_, GCRY_MD_SHA1);
    if (digest == nullptr) crypto_broken("hmac read");
    std::copy_n(digest, k_sha1_size, out);
  }

 private:
  gcry_md_hd_t md_ = nullptr;
};

}  // namespace

// EVP_BytesToKey with MD5, no salt and one round: D1 = MD5(p), D2 = MD5(D1 p).
Key derive_master_key(std::string_view password) {
  ready();
  constexpr std::size_t k_md5_size = 16;
  Key key{};
  std::vector<std::uint8_t> input(password.begin(), password.end());
  gcry_md_hash_buffer(GCRY_MD_MD5, key.data(), input.data(), input.size());
  input.insert(input.begin(), key.begin(), key.begin() + k_md5_size);
  gcry_md_hash_buffer(GCRY_MD_MD5, key.data() + k_md5_size, input.data(), input.size());
  return key;
}

// HKDF-SHA1 (RFC 5869): extract with the salt, expand with "ss-subkey".
Key derive_subkey(const Key& master, const Salt& salt) {
  static constexpr std::uint8_t k_info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  thread_local Hmac hmac;
  std::uint8_t prk[k_sha1_size];
  hmac.start(salt);
  hmac.add(master);
  hmac.finish(prk);
  Key key{};
  std::uint8_t block[k_sha1_size];
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < key.size(); ++counter) {
    hmac.start(prk);
    if (counter > 1) hmac.add(block);
    hmac.add(k_info);
    hmac.add({&counter, 1});
    hmac.finish(block);
    std::size_t n = std::min<std::size_t>(k_sha1_size, key.size() - done);
    std::copy_n(block, n, key.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return key;
}

// The system's generator: libgcrypt's own gathers entropy from the window
// system on first use, which can hold the first connection for seconds.
Salt random_salt() {
  Salt salt{};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, salt.data(), static_cast<ULONG>(salt.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    crypto_broken("BCryptGenRandom");
  return salt;
}

AeadCipher::AeadCipher(const Key& subkey) : ctx_(nullptr) {
  ready();
  gcry_cipher_hd_t hd = nullptr;
  if (gcry_cipher_open(&hd, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0)
    crypto_broken("chacha20-poly1305 open");
  ctx_ = hd;
  if (gcry_cipher_setkey(hd, subkey.data(), subkey.size()) != 0)
    crypto_broken("chacha20-poly1305 key");
}

AeadCipher::~AeadCipher() {
  if (ctx_ != nullptr) gcry_cipher_close(handle(ctx_));
}

// Setting the nonce resets the authenticator; the key stays in the handle.
// Both directions start the same way, so `encrypt` has nothing to choose.
void AeadCipher::start(bool /*encrypt*/) {
  if (gcry_cipher_setiv(handle(ctx_), nonce_.data(), nonce_.size()) != 0)
    crypto_broken("chacha20-poly1305 nonce");
}

void AeadCipher::seal_to(std::span<const std::uint8_t> plain, std::uint8_t* out) {
  start(true);
  gcry_error_t error = 0;
  // libgcrypt works in place when given no separate input.
  if (out == plain.data())
    error = gcry_cipher_encrypt(handle(ctx_), out, plain.size(), nullptr, 0);
  else if (!plain.empty())
    error = gcry_cipher_encrypt(handle(ctx_), out, plain.size(), plain.data(), plain.size());
  if (error != 0) crypto_broken("seal");
  if (gcry_cipher_gettag(handle(ctx_), out + plain.size(), k_tag_size) != 0)
    crypto_broken("seal tag");
  advance_nonce();
}

bool AeadCipher::decrypt(std::span<const std::uint8_t> sealed, std::size_t n, const Tag& tag,
                         std::uint8_t* out) {
  gcry_error_t error = 0;
  if (out == sealed.data())
    error = gcry_cipher_decrypt(handle(ctx_), out, n, nullptr, 0);
  else if (n > 0)
    error = gcry_cipher_decrypt(handle(ctx_), out, n, sealed.data(), n);
  if (error != 0) return false;
  return gcry_cipher_checktag(handle(ctx_), tag.data(), tag.size()) == 0;
}

}  // namespace tenvar::companion
