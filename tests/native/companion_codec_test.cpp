// The tunnel stream and the SOCKS5 parsers, byte by byte.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "aead_stream.hpp"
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

TEST(AeadStream, RoundTripsAcrossChunkAndReadBoundaries) {
  const Key key = derive_master_key("bluefrogpass47");
  for (std::size_t size : {std::size_t{1}, k_max_chunk, k_max_chunk + 1, std::size_t{200'000}}) {
    SCOPED_TRACE(size);
    StreamSealer sealer(key);
    auto data = pattern(size);
    std::vector<std::uint8_t> wire;
    sealer.seal({data.data(), size / 2}, wire);
    sealer.seal({data.data() + size / 2, size - size / 2}, wire);
    std::size_t chunks = (size / 2 + k_max_chunk - 1) / k_max_chunk +
                         (size - size / 2 + k_max_chunk - 1) / k_max_chunk;
    EXPECT_EQ(wire.size(), k_salt_size + size + chunks * (2 + 2 * k_tag_size));

    StreamOpener opener(key);
    std::vector<std::uint8_t> plain;
    EXPECT_EQ(open_in_pieces(opener, wire, plain), std::nullopt);
    EXPECT_EQ(plain, data);
    EXPECT_FALSE(opener.has_partial());
  }
}

TEST(AeadStream, TwoSessionsUseDifferentSalts) {
  const Key key = derive_master_key("p");
  std::vector<std::uint8_t> a, b;
  StreamSealer(key).seal(pattern(10), a);
  StreamSealer(key).seal(pattern(10), b);
  EXPECT_NE(a, b);
}

enum class Expect { fails, waits };

struct Damage {
  const char* name;
  void (*apply)(std::vector<std::uint8_t>& wire);
  Expect expect;
};

// A length chunk that claims more than the protocol allows, sealed with the real key.
std::vector<std::uint8_t> oversized_length_stream(const Key& key) {
  Salt salt{};
  AeadCipher cipher(derive_subkey(key, salt));
  std::vector<std::uint8_t> wire(salt.begin(), salt.end());
  std::array<std::uint8_t, 2> length{0x40, 0x00};
  cipher.seal(length, wire);
  return wire;
}

TEST(AeadStream, RefusesDamagedOrForgedInputAndStaysDead) {
  const Damage cases[] = {
      {"flipped length tag", [](auto& w) { w[k_salt_size + 5] ^= 1; }, Expect::fails},
      {"flipped payload byte", [](auto& w) { w[k_salt_size + 2 + k_tag_size] ^= 0x80; },
       Expect::fails},
      {"flipped salt", [](auto& w) { w[0] ^= 1; }, Expect::fails},
      {"truncated payload", [](auto& w) { w.resize(w.size() - 3); }, Expect::waits},
      {"only half a salt", [](auto& w) { w.resize(k_salt_size / 2); }, Expect::waits},
      {"random bytes", [](auto& w) { w = pattern(w.size()); }, Expect::fails},
  };
  const Key key = derive_master_key("secret");
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    std::vector<std::uint8_t> wire;
    StreamSealer(key).seal(pattern(100), wire);
    d.apply(wire);
    StreamOpener opener(key);
    std::vector<std::uint8_t> plain;
    auto error = opener.open(wire, plain);
    if (d.expect == Expect::fails) {
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(plain.empty());
      EXPECT_TRUE(opener.open(pattern(3), plain).has_value()) << "a failed stream must stay failed";
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_TRUE(plain.empty());
      EXPECT_TRUE(opener.has_partial());
    }
  }
}

TEST(AeadStream, RefusesWrongPasswordAndOversizedLength) {
  std::vector<std::uint8_t> wire, plain;
  StreamSealer(derive_master_key("right")).seal(pattern(50), wire);
  StreamOpener wrong(derive_master_key("wrong"));
  EXPECT_TRUE(wrong.open(wire, plain).has_value());

  const Key key = derive_master_key("k");
  StreamOpener opener(key);
  auto error = opener.open(oversized_length_stream(key), plain);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("16384"), std::string::npos) << *error;
}

using Bytes = std::vector<std::uint8_t>;

TEST(Socks5, ParsesGreetings) {
  struct Case {
    Bytes in;
    int kind;  // 0 need more, 1 refusal, 2 greeting
    bool no_auth;
  };
  const Case cases[] = {
      {{}, 0, false},     {{5}, 0, false},       {{5, 2, 0}, 0, false},   {{4, 1, 0}, 1, false},
      {{5, 0}, 1, false}, {{5, 1, 2}, 2, false}, {{5, 2, 2, 0}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto parsed = socks5::parse_greeting(c.in);
    ASSERT_EQ(static_cast<int>(parsed.index()), c.kind);
    if (c.kind == 2) {
      EXPECT_EQ(std::get<socks5::Greeting>(parsed).consumed, c.in.size());
      EXPECT_EQ(std::get<socks5::Greeting>(parsed).no_auth_offered, c.no_auth);
    }
  }
}

TEST(Socks5, ParsesConnectRequestsForEveryAddressType) {
  struct Case {
    Bytes in;
    std::string text;
  };
  Bytes v6{5, 1, 0, 4};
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
    with_payload.push_back('G');
    auto parsed = socks5::parse_request(with_payload);
    ASSERT_TRUE(std::holds_alternative<socks5::Request>(parsed));
    const auto& request = std::get<socks5::Request>(parsed);
    EXPECT_EQ(request.target.text(), c.text);
    EXPECT_EQ(request.consumed, c.in.size()) << "bytes after the request are payload";
    Bytes wire;
    request.target.append_to(wire);
    EXPECT_EQ(wire, Bytes(c.in.begin() + 3, c.in.end())) << "tunnel header = SOCKS address";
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
