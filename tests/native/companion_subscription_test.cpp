// The partner subscription: SIP002 ss:// lines, plain or as Base64.

#include <gtest/gtest.h>

#include "subscription.hpp"

namespace tenvar::companion {
namespace {

// "chacha20-ietf-poly1305:secret" in the alphabets subscriptions use.
constexpr const char* k_std = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ=";
// This is k_std without its trailing "=" padding, so the unpadded form is accepted too.
constexpr const char* k_url = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ";
// "chacha20-ietf-poly1305:>>>???" in the URL-safe alphabet ("-" and "_"), padded.
constexpr const char* k_url_symbols = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo-Pj4_Pz8=";

// The forms covered are padded, unpadded, URL-safe Base64 user info, a plain percent-encoded
// method:password with a percent-encoded tag after "/#", and a bracketed IPv6 host with a query.
// Brackets are dropped from the host, the query is ignored, and a URI without "#" gives an empty
// tag.
TEST(SsUri, ReadsEveryAcceptedForm) {
  struct Case {
    std::string uri;
    SubscriptionServer want;
  };
  const Case cases[] = {
      {std::string("ss://") + k_std + "@127.0.0.1:8388#Main",
       {"127.0.0.1", 8388, "secret", "Main"}},
      {std::string("ss://") + k_url + "@example.org:443", {"example.org", 443, "secret", ""}},
      {std::string("ss://") + k_url_symbols + "@h:1", {"h", 1, ">>>???", ""}},
      {"ss://chacha20-ietf-poly1305:p%40ss%3Aword@10.1.2.3:65535/#%D0%A0%D1%83",
       {"10.1.2.3", 65535, "p@ss:word", "Ру"}},
      {std::string("ss://") + k_std + "@[2001:db8::1]:8388/?outline=1",
       {"2001:db8::1", 8388, "secret", ""}},
  };
  // Each case is checked field by field, so a failure names the field that differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto server = parse_ss_uri(c.uri);
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(server->host, c.want.host);
    EXPECT_EQ(server->port, c.want.port);
    EXPECT_EQ(server->password, c.want.password);
    EXPECT_EQ(server->tag, c.want.tag);
  }
}

// Each URI must be refused, and its error must contain the given reason text, so that wording is
// part of what the parser promises.
TEST(SsUri, RefusesMalformedOnesAndOtherCiphers) {
  struct Case {
    std::string uri;
    const char* reason;
  };
  // This is valid user info without "@" or host. The cases built on it differ only in what
  // follows, testing the host:port part alone. Ports 0 and 65536 are refused, while 65535 is
  // accepted in the test above. An unbracketed IPv6 host is a bad host.
  const std::string user = std::string("ss://") + k_std;
  const Case cases[] = {
      {"vmess://abc", "not an ss:// URI"},
      {"ss://aes-256-gcm:pw@h:1", "cipher \"aes-256-gcm\" is not supported"},
      // "aes-128-gcm:pw" as Base64
      {"ss://YWVzLTEyOC1nY206cHc=@h:1", "cipher \"aes-128-gcm\" is not supported"},
      {"ss://chacha20-ietf:pw@h:1", "cipher \"chacha20-ietf\" is not supported"},
      {"ss://@h:1", "neither Base64"},
      {"ss://aGVsbG8=@h:1", "no \"method:password\""},  // "hello"
      {"ss://!!!@h:1", "neither Base64"},
      {"ss://chacha20-ietf-poly1305:@h:1", "empty password"},
      {"ss://chacha20-ietf-poly1305:p%4@h:1", "bad percent escape"},
      {user + "h:1", "no \"user info@host:port\""},
      {user + "@h", "no port"},
      {user + "@:1", "empty host"},
      {user + "@h:0", "port \"0\""},
      {user + "@h:65536", "port \"65536\""},
      {user + "@h:8x", "port \"8x\""},
      {user + "@h:", "port \"\""},
      {user + "@2001:db8::1:80", "bad host"},
      {user + "@[::1:80", "bad [IPv6]:port"},
      {user + "@h:1/?plugin=obfs-local%3Bobfs%3Dhttp", "plugins are not supported"},
      {user + "@h:1#%zz", "tag: bad percent escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto server = parse_ss_uri(c.uri);
    ASSERT_FALSE(server);
    EXPECT_NE(server.error().find(c.reason), std::string::npos) << server.error();
  }
}

// The plain text has a CRLF ending, a blank line and leading spaces. All three forms must still
// yield the same two servers, in their original order.
TEST(Subscription, ReadsLinesPlainOrAsBase64AndKeepsOrder) {
  const std::string lines =
      std::string("ss://") + k_std + "@a:1#one\r\n\n  ss://" + k_url + "@b:2#two\n";
  // The same text as Base64, wrapped at 76 characters and on one line.
  const std::string as_base64 =
      "c3M6Ly9ZMmhoWTJoaE1qQXRhV1YwWmkxd2IyeDVNVE13TlRwelpXTnlaWFE9QGE6MSNvbmUNCgog\n"
      "IHNzOi8vWTJoaFkyaGhNakF0YVdWMFppMXdiMng1TVRNd05UcHpaV055WlhRQGI6MiN0d28K";
  // Erasing the newlines gives the same Base64 unwrapped, as a single line.
  std::string one_line = as_base64;
  std::erase(one_line, '\n');
  for (const std::string& text : {lines, as_base64, one_line}) {
    SCOPED_TRACE(text);
    auto sub = parse_subscription(text);
    ASSERT_TRUE(sub) << sub.error();
    ASSERT_EQ(sub->servers.size(), 2u);
    EXPECT_EQ(sub->servers[0].host, "a");
    EXPECT_EQ(sub->servers[0].tag, "one");
    EXPECT_EQ(sub->servers[1].host, "b");
    EXPECT_EQ(sub->servers[1].port, 2);
    EXPECT_TRUE(sub->refused.empty());
  }
}

// Unusable lines are reported in refused, in order, each with its 1-based line number. Parsing
// succeeds while at least one server is usable.
TEST(Subscription, RefusedLinesAreNamedAndOnlyAnEmptyResultFails) {
  auto mixed =
      parse_subscription("ss://aes-256-gcm:pw@a:1\nvless://x\nss://" + std::string(k_std) + "@c:3");
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_EQ(mixed->servers.size(), 1u);
  EXPECT_EQ(mixed->servers[0].host, "c");
  ASSERT_EQ(mixed->refused.size(), 2u);
  EXPECT_NE(mixed->refused[0].find("line 1: cipher \"aes-256-gcm\""), std::string::npos);
  EXPECT_NE(mixed->refused[1].find("line 2: not an ss:// URI"), std::string::npos);

  struct Case {
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "subscription is empty"},
      {" \n\t", "subscription is empty"},
      {"not base64 at all!", "neither ss:// lines nor their Base64"},
      {"QQ", "no usable server: line 1: not an ss:// URI"},  // "A"
      {"ss://aes-256-gcm:pw@a:1", "no usable server: line 1: cipher \"aes-256-gcm\""},
      {"ss://x\nss://y", "line 1: no \"user info@host:port\"; line 2:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto sub = parse_subscription(c.text);
    ASSERT_FALSE(sub);
    EXPECT_NE(sub.error().find(c.reason), std::string::npos) << sub.error();
  }
}

}  // namespace
}  // namespace tenvar::companion
