// The tunnel stream and the SOCKS5 parsers, byte by byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>

#include "aead_stream.hpp"
#include "base64.hpp"
#include "socks5.hpp"

namespace tenvar::companion {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::mt19937 gen(static_cast<unsigned>(n));
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// Feeds `wire` to an opener in pieces of varying size.
std::optional<std::string> open_in_pieces(StreamOpener& opener,
                                          const std::vector<std::uint8_t>& wire,
                                          std::vector<std::uint8_t>& plain) {
  std::mt19937 gen(7);
  for (std::size_t at = 0; at < wire.size();) {
    std::size_t n = std::min<std::size_t>(wire.size() - at, 1 + gen() % 5000);
    if (auto error = opener.open({wire.data() + at, n}, plain)) return error;
    at += n;
  }
  return std::nullopt;
}

// Each size is split in two seals, so a half never goes over one chunk until the larger sizes. 1
// gives an empty first half, k_max_chunk gives two partly filled chunks, k_max_chunk + 1 gives two
// chunks, and 200'000 gives many full chunks plus a remainder.
TEST(AeadStream, RoundTripsAcrossChunkAndReadBoundaries) {
  const Key key = derive_master_key("bluefrogpass47");
  for (std::size_t size : {std::size_t{1}, k_max_chunk, k_max_chunk + 1, std::size_t{200'000}}) {
    SCOPED_TRACE(size);
    StreamSealer sealer(key);
    auto data = pattern(size);
    std::vector<std::uint8_t> wire;
    sealer.seal({data.data(), size / 2}, wire);
    sealer.seal({data.data() + size / 2, size - size / 2}, wire);
    // Ceiling division per half. A half of zero bytes counts no chunk, so size 1 gives 0 + 1 = 1
    // chunk.
    std::size_t chunks = (size / 2 + k_max_chunk - 1) / k_max_chunk +
                         (size - size / 2 + k_max_chunk - 1) / k_max_chunk;
    // Each chunk costs its payload plus a 2-byte sealed length (2 + tag) and a tag on the payload.
    // The salt is paid once. For size 1 that is k_salt_size + 1 + 2 + 2 * k_tag_size.
    EXPECT_EQ(wire.size(), k_salt_size + size + chunks * (2 + 2 * k_tag_size));

    StreamOpener opener(key);
    std::vector<std::uint8_t> plain;
    EXPECT_EQ(open_in_pieces(opener, wire, plain), std::nullopt);
    EXPECT_EQ(plain, data);
    // Every byte that came in was consumed, so no chunk may be left half read.
    EXPECT_FALSE(opener.has_partial());
  }
}

TEST(AeadStream, TwoSessionsUseDifferentSalts) {
  const Key key = derive_master_key("p");
  std::vector<std::uint8_t> a, b;
  StreamSealer(key).seal(pattern(10), a);
  StreamSealer(key).seal(pattern(10), b);
  // pattern(10) gives the same plaintext both times, so only the salt each sealer picks can make
  // the two wires differ.
  EXPECT_NE(a, b);
}

// fails means open reports an error; waits means no error, no output and a partial chunk held for
// more input.
enum class Expect { fails, waits };

struct Damage {
  const char* name;
  void (*apply)(std::vector<std::uint8_t>& wire);
  Expect expect;
};

// A length chunk that claims more than the protocol allows, sealed with the real key.
std::vector<std::uint8_t> oversized_length_stream(const Key& key) {
  Salt salt{};
  // Seals directly with the subkey to build a wire that StreamSealer would never produce.
  AeadCipher cipher(derive_subkey(key, salt));
  std::vector<std::uint8_t> wire(salt.begin(), salt.end());
  // The test only checks that the resulting error text contains 16384.
  std::array<std::uint8_t, 2> length{0x40, 0x00};
  cipher.seal(length, wire);
  return wire;
}

TEST(AeadStream, RefusesDamagedOrForgedInputAndStaysDead) {
  // Offsets count from the end of the salt. Byte 5 lies in the length chunk's tag, and salt + 2 +
  // tag is the first payload byte. Cutting the end or leaving half a salt only leaves the opener
  // short of bytes.
  const Damage cases[] = {
      {"flipped length tag", [](auto& w) { w[k_salt_size + 5] ^= 1; }, Expect::fails},
      {"flipped payload byte", [](auto& w) { w[k_salt_size + 2 + k_tag_size] ^= 0x80; },
       Expect::fails},
      {"flipped salt", [](auto& w) { w[0] ^= 1; }, Expect::fails},
      {"truncated payload", [](auto& w) { w.erase(w.end() - 3, w.end()); }, Expect::waits},
      {"only half a salt", [](auto& w) { w.resize(k_salt_size / 2); }, Expect::waits},
      {"random bytes", [](auto& w) { w = pattern(w.size()); }, Expect::fails},
  };
  const Key key = derive_master_key("secret");
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    std::vector<std::uint8_t> wire;
    // Each case starts from a fresh honest stream of the same 100 bytes, so only the damage
    // differs.
    StreamSealer(key).seal(pattern(100), wire);
    d.apply(wire);
    StreamOpener opener(key);
    std::vector<std::uint8_t> plain;
    auto error = opener.open(wire, plain);
    if (d.expect == Expect::fails) {
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(plain.empty());
      // Even three fresh bytes must be refused once the opener has failed, so no later input can
      // revive it.
      EXPECT_TRUE(opener.open(pattern(3), plain).has_value()) << "a failed stream must stay failed";
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_TRUE(plain.empty());
      // Truncation must be held as unfinished input, not reported as damage.
      EXPECT_TRUE(opener.has_partial());
    }
  }
}

TEST(AeadStream, RefusesWrongPasswordAndOversizedLength) {
  std::vector<std::uint8_t> wire, plain;
  StreamSealer(derive_master_key("right")).seal(pattern(50), wire);
  StreamOpener wrong(derive_master_key("wrong"));
  // The master key differs, so the first tag check fails.
  EXPECT_TRUE(wrong.open(wire, plain).has_value());

  const Key key = derive_master_key("k");
  StreamOpener opener(key);
  auto error = opener.open(oversized_length_stream(key), plain);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("16384"), std::string::npos) << *error;
}

// Reads two hex digits at a time. A trailing odd digit is dropped by the i + 1 bound, and a
// non-hex pair makes std::stoi throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

template <std::size_t N>
std::vector<std::uint8_t> bytes_of(const std::array<std::uint8_t, N>& a) {
  // Turns a fixed-size key into a vector so it compares directly with from_hex output.
  return {a.begin(), a.end()};
}

// Vectors computed apart from this code (Python's hashlib/hmac and its
// cryptography package), so each crypto backend is held to the same bytes.
TEST(AeadStream, KeysMatchIndependentVectors) {
  struct Case {
    const char* password;
    const char* master;
  } const masters[] = {
      {"bluefrogpass47", "6135a6b8438e412b04dfe69a3687f0ab31fb801007af419157e1b13541cf8b6e"},
      {"", "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f"},
  };
  // The empty password is included so derivation is pinned down for zero-length input too.
  for (const auto& c : masters)
    EXPECT_EQ(bytes_of(derive_master_key(c.password)), from_hex(c.master)) << c.password;
}

TEST(AeadStream, SubkeysMatchHkdfOnEveryCallAndThread) {
  struct Case {
    int fill;
    const char* subkey;  // HKDF-SHA1, info "ss-subkey"
  } const cases[] = {
      {0x00, "9802b16491123035b35172f61dd80a2fc1656112e7b526fa88969e9d5a5b1f62"},
      {0x5A, "71d819f596c8a08b5564c70d7b70effb10814d50f53526c03c55dfa78ee0777f"},
      {0xFF, "a18a74c0290cb6f92205b78440617f4f7f6df470bb322a7eec73efbbe13b84fc"},
      {0x01, "96c005492535855ecb5f9870cbfed0cf0afd847f84137eb007d6add55f6e419f"},
  };
  const Key master = derive_master_key("bluefrogpass47");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fill);
    Salt salt{};
    salt.fill(static_cast<std::uint8_t>(c.fill));
    // The last byte is made to differ from the fill, so no salt is one repeated byte.
    salt[31] = static_cast<std::uint8_t>(c.fill ^ 0x33);
    EXPECT_EQ(bytes_of(derive_subkey(master, salt)), from_hex(c.subkey));
    Key from_thread{};
    // The subkey derived on a fresh thread must match the one from this thread, byte for byte.
    std::thread([&] { from_thread = derive_subkey(master, salt); }).join();
    EXPECT_EQ(bytes_of(from_thread), from_hex(c.subkey));
  }
}

TEST(AeadStream, SealsIndependentVectorsWithCountingNonce) {
  const Key subkey = derive_subkey(derive_master_key("p"), Salt{});
  EXPECT_EQ(bytes_of(subkey),
            from_hex("b93a69b9f1856f1912d73d90abbd8058f7d8ceed72a04774f7322cf7211b7fee"));
  // The sealer and opener each keep their own nonce counter, so the cases must run in order: the
  // first uses nonce 0 on both sides, the second nonce 1.
  AeadCipher sealer(subkey), opener(subkey);
  const std::string text = "hello, tunnel";
  struct Case {
    std::vector<std::uint8_t> plain;
    const char* sealed;  // nonce 0, then nonce 1
  } const cases[] = {
      {{text.begin(), text.end()}, "fff0d099e8cbd20788a48676e22e16c370eaea6c9c144b2aaf11786f5e"},
      {{}, "7d326b0410c71ca328ce7a5c370217be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed);
    std::vector<std::uint8_t> sealed;
    sealer.seal(c.plain, sealed);
    EXPECT_EQ(sealed, from_hex(c.sealed));
    // The output buffer is sized to the whole sealed input, then trimmed to the payload length
    // after open succeeds.
    std::vector<std::uint8_t> wire = from_hex(c.sealed), plain(wire.size());
    ASSERT_TRUE(opener.open(wire, plain.data()));
    plain.resize(c.plain.size());
    EXPECT_EQ(plain, c.plain);
  }
}

TEST(Base64Block, DecodesPaddedGroupsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } const cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/8AEA==", std::string("\xfb\xff\x00\x10", 4)},
      {"Zg=", std::nullopt},   // not whole groups
      {"Z===", std::nullopt},  // three pads
      {"Zg=a", std::nullopt},  // a pad inside
      {"=AAA", std::nullopt},
      {"Zm9v!A==", std::nullopt},  // outside the alphabet
      {"Zm9-", std::nullopt},      // the URL-safe alphabet is the callers' to map
  };
  // A decode must be all or nothing: only whole four-character groups of the standard alphabet,
  // with padding only at the end.
  for (const auto& c : cases) EXPECT_EQ(decode_base64_block(c.text), c.bytes) << c.text;
}

TEST(AeadStream, SealsAndOpensInPlace) {
  const Key subkey = derive_subkey(derive_master_key("p"), Salt{});
  // All three ciphers share a subkey and each is used once per size, so their nonces stay in step.
  // Without that, copied and in_place could not match.
  AeadCipher sealer(subkey), opener(subkey), copier(subkey);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, k_max_chunk}) {
    SCOPED_TRACE(size);
    const auto plain = pattern(size);
    std::vector<std::uint8_t> copied;
    copier.seal(plain, copied);
    std::vector<std::uint8_t> in_place(plain);
    // The buffer holds the plaintext followed by room for the tag that seal_to appends after it.
    in_place.resize(size + k_tag_size);
    sealer.seal_to({in_place.data(), size}, in_place.data());
    EXPECT_EQ(in_place, copied) << "in place and copying seal the same bytes";
    ASSERT_TRUE(opener.open(in_place, in_place.data()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));
  }
  std::vector<std::uint8_t> forged;
  sealer.seal(pattern(40), forged);
  // The sealer and opener are still at the same nonce here, so only the flipped bit can make open
  // fail.
  forged[3] ^= 4;
  EXPECT_FALSE(opener.open(forged, forged.data()));
}

TEST(AeadStream, SealToWritesWhatSealedSizePromises) {
  const Key key = derive_master_key("size");
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, k_max_chunk, 3 * k_max_chunk + 7}) {
    SCOPED_TRACE(size);
    StreamSealer sealer(key);
    const auto data = pattern(size);
    // Eight 0xEE sentinel bytes past the promised size reveal any overrun by seal_to.
    std::vector<std::uint8_t> wire(sealer.sealed_size(size) + 8, 0xEE);
    std::size_t first = sealer.sealed_size(size);
    ASSERT_EQ(sealer.seal_to(data, wire.data()), first);
    EXPECT_EQ(wire[first], 0xEE) << "nothing written past the promised size";
    wire.resize(first);
    // After the first seal the salt has gone out, so the same size now costs exactly k_salt_size
    // less.
    EXPECT_EQ(sealer.sealed_size(size), first - k_salt_size) << "the salt goes out once";
    sealer.seal(data, wire);
    StreamOpener opener(key);
    std::vector<std::uint8_t> plain;
    ASSERT_EQ(opener.open(wire, plain), std::nullopt);
    auto twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    // A second seal onto the same wire continues the same stream, so one opener reads both copies
    // in order.
    EXPECT_EQ(plain, twice);
  }
}

// Receives `wire` into the reader's own space in pieces of varying size;
// with `release`, the reader lets its buffer go after each piece (as a pump
// does before it waits for more).
std::optional<std::string> receive_in_pieces(StreamReader& reader,
                                             const std::vector<std::uint8_t>& wire,
                                             std::vector<std::uint8_t>& plain, unsigned seed,
                                             bool release = false) {
  std::mt19937 gen(seed);
  for (std::size_t at = 0; at < wire.size();) {
    // space() must offer room even when the reader was built with capacity 0.
    auto room = reader.space();
    EXPECT_FALSE(room.empty());
    // Each piece is bounded by what is left, by the offered room and by a random cap of 1 to
    // 40'000 bytes.
    std::size_t n = std::min({wire.size() - at, room.size(), std::size_t{1 + gen() % 40'000}});
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    at += n;
    auto error = reader.received(n);
    std::size_t total = 0;
    // Payloads are collected before the error is checked, so chunks opened ahead of a failure are
    // kept.
    for (auto payload : reader.payloads()) {
      plain.insert(plain.end(), payload.begin(), payload.end());
      total += payload.size();
    }
    // payload_bytes() must equal the sum of the spans payloads() hands out.
    EXPECT_EQ(total, reader.payload_bytes());
    if (error) return error;
    if (release) reader.release();
  }
  return std::nullopt;
}

TEST(AeadStream, ReaderOpensInItsOwnBufferWhateverTheReadSizes) {
  const Key key = derive_master_key("reader");
  for (std::size_t capacity : {std::size_t{0}, StreamReader::k_default_capacity}) {
    // With `release` the buffer goes between reads: an unfinished chunk stays.
    for (auto [seed, release] :
         {std::pair{1u, false}, {2u, false}, {3u, false}, {1u, true}, {2u, true}, {3u, true}}) {
      SCOPED_TRACE(std::to_string(capacity) + "/" + std::to_string(seed) +
                   (release ? "/released" : ""));
      std::vector<std::uint8_t> wire, data;
      StreamSealer sealer(key);
      // Chunks of every size class: tiny, odd, full.
      for (std::size_t size :
           {std::size_t{1}, std::size_t{999}, k_max_chunk, std::size_t{70'000}}) {
        // Adding the seed makes each seed seal different bytes at slightly different lengths.
        auto part = pattern(size + seed);
        sealer.seal(part, wire);
        data.insert(data.end(), part.begin(), part.end());
      }
      // Capacity 0 and the default both have to deliver the same plaintext whatever the read
      // sizes.
      StreamReader reader(key, capacity);
      std::vector<std::uint8_t> plain;
      ASSERT_EQ(receive_in_pieces(reader, wire, plain, seed, release), std::nullopt);
      EXPECT_EQ(plain, data);
      EXPECT_FALSE(reader.has_partial());
    }
  }
}

TEST(AeadStream, ReaderKeepsChunksBeforeAForgeryAndThenStaysDead) {
  const Key key = derive_master_key("forged");
  StreamSealer sealer(key);
  std::vector<std::uint8_t> wire;
  sealer.seal(pattern(10), wire);
  std::size_t good = wire.size();
  sealer.seal(pattern(20), wire);
  // This offset is the first payload byte of the second chunk, past its sealed length.
  wire[good + 2 + k_tag_size] ^= 1;  // the second chunk's payload
  StreamReader reader(key);
  auto room = reader.space();
  std::copy(wire.begin(), wire.end(), room.begin());
  ASSERT_TRUE(reader.received(wire.size()).has_value());
  // The first chunk was whole and authentic, so it is still delivered beside the error.
  ASSERT_EQ(reader.payloads().size(), 1u);
  EXPECT_TRUE(std::ranges::equal(reader.payloads()[0], pattern(10)));
  (void)reader.space();
  // space() is called first, so received(0) follows the same order a pump would use.
  EXPECT_TRUE(reader.received(0).has_value()) << "a failed stream must stay failed";
  EXPECT_TRUE(reader.payloads().empty());
}

using Bytes = std::vector<std::uint8_t>;

TEST(Socks5, ParsesGreetings) {
  struct Case {
    Bytes in;
    // The kind matches the index of the variant parse_greeting returns.
    int kind;  // 0 need more, 1 refusal, 2 greeting
    bool no_auth;
    bool password = false;
  };
  const Case cases[] = {
      {{}, 0, false},
      {{5}, 0, false},
      {{5, 2, 0}, 0, false},
      {{4, 1, 0}, 1, false},
      {{5, 0}, 1, false},
      {{5, 1, 2}, 2, false, true},
      {{5, 2, 2, 0}, 2, true, true},
      {{5, 1, 0}, 2, true, false},
      {{5, 1, 1}, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto parsed = socks5::parse_greeting(c.in);
    ASSERT_EQ(static_cast<int>(parsed.index()), c.kind);
    if (c.kind == 2) {
      EXPECT_EQ(std::get<socks5::Greeting>(parsed).consumed, c.in.size());
      EXPECT_EQ(std::get<socks5::Greeting>(parsed).no_auth_offered, c.no_auth);
      EXPECT_EQ(std::get<socks5::Greeting>(parsed).password_offered, c.password);
    }
  }
}

TEST(Socks5, ParsesLoginsAndWritesThemBack) {
  struct Case {
    const char* name;
    Bytes in;
    int kind;  // 0 need more, 1 refusal, 2 login
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"nothing yet", {}, 0, "", ""},
      {"no password length yet", {1, 2, 'u', 'v'}, 0, "", ""},
      {"password cut short", {1, 1, 'u', 3, 'p', 'q'}, 0, "", ""},
      {"another version", {5, 1, 'u', 1, 'p'}, 1, "", ""},
      {"empty name", {1, 0, 1, 'p'}, 1, "", ""},
      {"empty password", {1, 1, 'u', 0}, 1, "", ""},
      {"a login", {1, 2, 'u', 'v', 3, 'p', 'q', 'r'}, 2, "uv", "pqr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = socks5::parse_login(c.in);
    ASSERT_EQ(static_cast<int>(parsed.index()), c.kind);
    if (c.kind != 2) continue;
    const auto& login = std::get<socks5::Login>(parsed);
    EXPECT_EQ(login.consumed, c.in.size());
    EXPECT_EQ(login.login.user, c.user);
    EXPECT_EQ(login.login.password, c.password);
    Bytes written;
    socks5::append_login(written, login.login);
    // Parsing and append_login must round-trip to the exact input bytes.
    EXPECT_EQ(written, c.in);
  }
  EXPECT_TRUE(companion::same_login({"u", "secret"}, {"u", "secret"}));
  // Both fields must match exactly, including letter case and length.
  EXPECT_FALSE(companion::same_login({"u", "secret"}, {"u", "secreT"}));
  EXPECT_FALSE(companion::same_login({"u", "secret"}, {"v", "secret"}));
  EXPECT_FALSE(companion::same_login({"u", "secret"}, {"u", "secret2"}));
}

TEST(Socks5, ParsesConnectRequestsForEveryAddressType) {
  struct Case {
    Bytes in;
    std::string text;
  };
  Bytes v6{5, 1, 0, 4};
  // With the 1 pushed next, the 15 zeros make the 16-byte IPv6 loopback. 0x01BB is port 443.
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.insert(v6.end(), {1, 0x01, 0xBB});
  const Case cases[] = {
      {{5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}, "127.0.0.1:8080"},
      {v6, "[::1]:443"},
      {{5, 1, 0, 3, 4, 'a', '.', 'r', 'u', 0, 80}, "a.ru:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes with_payload = c.in;
    // The trailing 'G' stands for payload that follows, which the parser must not consume.
    with_payload.push_back('G');
    auto parsed = socks5::parse_request(with_payload);
    ASSERT_TRUE(std::holds_alternative<socks5::Request>(parsed));
    const auto& request = std::get<socks5::Request>(parsed);
    EXPECT_EQ(request.target.text(), c.text);
    EXPECT_EQ(request.consumed, c.in.size()) << "bytes after the request are payload";
    Bytes wire;
    request.target.append_to(wire);
    // The target serializes from the address-type byte onward, dropping version, command and
    // reserved byte.
    EXPECT_EQ(wire, Bytes(c.in.begin() + 3, c.in.end())) << "tunnel header = SOCKS address";
    // Every strict prefix of a valid request must ask for more bytes, never be refused.
    for (std::size_t cut = 0; cut < c.in.size(); ++cut)
      EXPECT_TRUE(
          std::holds_alternative<socks5::NeedMore>(socks5::parse_request({c.in.data(), cut})));
  }
}

TEST(Socks5, RefusesBadRequestsWithTheRightReply) {
  using socks5::Reply;
  struct Case {
    const char* name;
    Bytes in;
    Reply reply;
  };
  const Case cases[] = {
      {"version 4", {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}, Reply::general_failure},
      {"BIND", {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, Reply::command_not_supported},
      {"UDP ASSOCIATE", {5, 3, 0, 1, 1, 2, 3, 4, 0, 80}, Reply::command_not_supported},
      {"reserved byte", {5, 1, 9, 1, 1, 2, 3, 4, 0, 80}, Reply::general_failure},
      {"address type 2", {5, 1, 0, 2, 1, 2, 3, 4, 0, 80}, Reply::address_type_not_supported},
      {"empty domain", {5, 1, 0, 3, 0, 0, 80}, Reply::general_failure},
      {"NUL in domain", {5, 1, 0, 3, 2, 'a', 0, 0, 80}, Reply::general_failure},
      {"port 0", {5, 1, 0, 1, 1, 2, 3, 4, 0, 0}, Reply::general_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = socks5::parse_request(c.in);
    ASSERT_TRUE(std::holds_alternative<socks5::Refusal>(parsed));
    EXPECT_EQ(std::get<socks5::Refusal>(parsed).reply, c.reply);
  }
}

}  // namespace
}  // namespace tenvar::companion
