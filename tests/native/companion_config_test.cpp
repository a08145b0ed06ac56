// What the tunnel client reads: the INI file, bypass lists and -zrkapi requests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bypass_rules.hpp"
#include "client_config.hpp"
#include "commands/proxy_config.hpp"
#include "ini_file.hpp"
#include "zrkapi_request.hpp"

#include <openssl/evp.h>

namespace tenvar::companion {
namespace {

// Builds a ClientConfig by the same road the program takes: the application's writer renders the
// settings as INI text, IniFile parses it, and read_client_config reads the parsed file. A parse
// failure is passed on as the error, so every test below checks writer, parser and reader
// together.
Result<ClientConfig> config_from(const commands::Settings& settings) {
  auto ini = IniFile::parse(commands::render_proxy_config(settings));
  if (!ini) return fail(ini.error());
  return read_client_config(*ini);
}

TEST(ClientConfig, ReadsWhatTheApplicationWrites) {
  // The keys are the application's setting names. The asserts show where each one lands:
  // connection and read become seconds, and retry_timeout_ms becomes milliseconds.
  auto config = config_from({{"vpn_mode", "proxy"},
                             {"local_port", "1090"},
                             {"remote_host", "198.51.100.7"},
                             {"remote_port", "8389"},
                             {"key_auth", "pass word"},
                             {"connection", "7"},
                             {"read", "9"},
                             {"retry_timeout_ms", "150"},
                             {"level", "debug"},
                             {"bypass", R"(["10.0.0.0/8","2001:db8::/32"])"},
                             {"bypass_domains", R"(["example.org"])"}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->mode, Mode::proxy);
  EXPECT_EQ(config->local_host, "127.0.0.1");
  EXPECT_EQ(config->local_port, 1090);
  EXPECT_EQ(config->remote_host, "198.51.100.7");
  EXPECT_EQ(config->remote_port, 8389);
  EXPECT_EQ(config->password, "pass word") << "the [client_auth] key, not the [security] one";
  EXPECT_EQ(config->connect_timeout, std::chrono::seconds(7));
  EXPECT_EQ(config->read_timeout, std::chrono::seconds(9));
  EXPECT_EQ(config->retry_interval, std::chrono::milliseconds(150));
  EXPECT_EQ(config->log_level, LogLevel::debug);
  // This only checks that the bypass entries were read. How they match targets is tested under
  // BypassRules below.
  EXPECT_FALSE(config->bypass.empty());
  // Without zrk_enabled there is no whitelist section to read, so the optional stays empty.
  EXPECT_FALSE(config->whitelist.has_value());
}

TEST(ClientConfig, DefaultsAndWhitelistSection) {
  // Empty settings record the defaults: vpn mode, port 1080 and no bypass entries.
  auto plain = config_from({});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->mode, Mode::vpn);
  EXPECT_EQ(plain->local_port, 1080);
  EXPECT_TRUE(plain->bypass.empty());

  // Setting zrk_enabled to true is what makes the whitelist present; sub and socks_port then fill
  // it in.
  auto zrk =
      config_from({{"zrk_enabled", "true"}, {"zrk_sub", "ss://x"}, {"zrk_socks_port", "10900"}});
  ASSERT_TRUE(zrk) << zrk.error();
  ASSERT_TRUE(zrk->whitelist.has_value());
  EXPECT_EQ(zrk->whitelist->sub, "ss://x");
  EXPECT_EQ(zrk->whitelist->socks_port, 10900);
}

TEST(ClientConfig, RefusesBadValuesNamingTheLine) {
  struct Case {
    commands::Settings settings;
    const char* error_part;
  };
  // Each case only requires the error to contain its part, so the message may say more. The first
  // case shows the full form: section, key and the quoted value. Ports 0 and 70000 are refused at
  // both ends, an empty value is refused as much as non-numeric text, and connection and read take
  // whole non-negative numbers only, so -1 and 1.5 fail.
  const Case cases[] = {
      {{{"local_port", "abc"}}, "[client] local_port = \"abc\""},
      {{{"local_port", "70000"}}, "local_port"},
      {{{"local_port", "0"}}, "local_port"},
      {{{"remote_port", ""}}, "remote_port"},
      {{{"remote_host", ""}}, "remote_host is empty"},
      {{{"key_auth", ""}}, "[client_auth] key is empty"},
      {{{"vpn_mode", "tun"}}, "[vpn] mode"},
      {{{"connection", "-1"}}, "connection"},
      {{{"read", "1.5"}}, "read"},
      {{{"level", "LOUD"}}, "[logging] level"},
      {{{"bypass", "not json"}}, "bypass is not a JSON array"},
      {{{"bypass", "[1,2]"}}, "not text"},
      {{{"bypass", R"(["10.0.0.0/33"])"}}, "prefix length"},
      {{{"bypass", R"(["10.0.0.0/"])"}}, "prefix length"},
      {{{"bypass", R"(["999.1.1.1"])"}}, "not an IP address"},
      {{{"bypass_domains", R"(["bad domain"])"}}, "not a domain"},
      {{{"bypass_domains", R"({"a":1})"}}, "bypass_domains is not a JSON array"},
      {{{"zrk_enabled", "true"}, {"zrk_socks_port", "x"}}, "socks_port"},
  };
  // ASSERT_FALSE ends the whole test at the first case that parses, and prints the part that was
  // expected.
  for (const Case& c : cases) {
    auto config = config_from(c.settings);
    ASSERT_FALSE(config) << c.error_part;
    EXPECT_NE(config.error().find(c.error_part), std::string::npos) << config.error();
  }
}

TEST(IniFile, RefusesMalformedText) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Every error begins "line N: ", counting from 1. A later duplicate key or section is reported
  // on its own line. The NUL case is built with an explicit length of 10, so the embedded zero
  // byte is kept rather than ending the text. A lone carriage return inside a value counts as a
  // control character, while CRLF line ends are accepted, as the next test shows.
  const Case cases[] = {
      {"key = 1\n", "line 1: setting before any section header"},
      {"[a]\njust words\n", "line 2: expected 'key = value'"},
      {"[a\n", "line 1: section header without closing ']'"},
      {"[]\n", "line 1: invalid section name"},
      {"[a]\n = 1\n", "line 2: invalid key name"},
      {"[a]\nk = 1\nk = 2\n", "line 3: key 'k' appears twice in [a]"},
      {"[a]\n[a]\n", "line 2: section [a] appears twice"},
      {std::string("[a]\nk = \0\n", 10), "line 2: control character"},
      {"[a]\nk = x\ry\n", "line 2: control character"},
  };
  for (const Case& c : cases) {
    auto ini = IniFile::parse(c.text);
    ASSERT_FALSE(ini) << c.error;
    // Only the leading part of the error is compared, so text after the expected prefix is
    // allowed.
    EXPECT_EQ(ini.error().substr(0, std::string_view(c.error).size()), c.error);
  }
}

TEST(IniFile, KeepsValuesAndAcceptsCommentsAndCrlf) {
  // Lines starting with ';' or '#' are comments, lines may end in CRLF, an empty value reads as
  // "", and only the first " = " splits a line, so "a = b" stays inside the value.
  auto ini = IniFile::parse("; comment\r\n[s]\r\n# note\r\nempty = \r\njson = [\"a = b\"]\r\n");
  ASSERT_TRUE(ini) << ini.error();
  EXPECT_EQ(ini->get("s", "empty"), "");
  EXPECT_EQ(ini->get("s", "json"), R"(["a = b"])");
  // get gives nullopt both for a key that is missing from an existing section and for a section
  // that does not exist.
  EXPECT_EQ(ini->get("s", "missing"), std::nullopt);
  EXPECT_EQ(ini->get("t", "json"), std::nullopt);
}

// Keys and passwords may begin or end with blanks: what the writer wrote after
// "key = " is what the client reads, to the last byte.
TEST(IniFile, ReadsValuesExactlyAsTheWriterWroteThem) {
  // These values cover leading and trailing blanks, tabs, a value that is only a blank, and a
  // value that itself holds " = ".
  const char* values[] = {"  pass word  ", " x", "x ", "\tkey\t", " ", "a = b "};
  for (const char* value : values) {
    SCOPED_TRACE(std::string("[") + value + "]");
    // key_auth is written to [client_auth] key, which becomes the password. key is written to
    // [security] key. Both get the same value so that each round trip is checked byte for byte.
    auto config = config_from({{"vpn_mode", "proxy"}, {"key_auth", value}, {"key", value}});
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->password, value);
    // The [security] value is read straight from the parsed file.
    auto ini = IniFile::parse(commands::render_proxy_config({{"key", value}}));
    ASSERT_TRUE(ini) << ini.error();
    EXPECT_EQ(ini->get("security", "key"), value);
  }
  // The form without the blank after "=" still reads.
  auto bare = IniFile::parse("[s]\nk=v\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->get("s", "k"), "v");
}

TEST(IniFile, OnlyRegularFilesAreRead) {
  // The folder name carries the process id, so separate test processes do not share it.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tenvar-ini-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A FIFO has no writer here, so opening it to read would wait for one. read_regular_file has to
  // refuse it without that wait.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "file.ini") << "[s]\nk = v\n";
  // The link points to a readable regular file, yet it is refused: the link itself is not
  // followed.
  std::filesystem::create_symlink(dir / "file.ini", dir / "link.ini");
  EXPECT_EQ(read_regular_file(dir / "file.ini").value(), "[s]\nk = v\n");
  // "." is the test folder itself, so this case is a directory.
  for (const char* name : {"fifo", ".", "link.ini"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_regular_file(dir / name)) << "read without blocking or following";
  }
  std::filesystem::remove_all(dir);
}

// The marker can stand only where the answer begins: every "<" is escaped.
TEST(ZrkapiRequest, TheAnswerCarriesNoMarkerButItsOwn) {
  const std::string text = format_raw_answer({200, "x<<<ZRKAPI>>>{}<b>", "<e>"});
  EXPECT_EQ(text, R"(<<<ZRKAPI>>>{"status":200,"body":"x\u003c\u003c\u003cZRKAPI>>>{}\u003cb>",)"
                  R"("error":"\u003ce>"})");
  // 12 is the length of "<<<ZRKAPI>>>", so what remains is the JSON object, and parsing it
  // restores the original strings.
  auto parsed = nlohmann::json::parse(text.substr(12));
  EXPECT_EQ(parsed["body"], "x<<<ZRKAPI>>>{}<b>");
  EXPECT_EQ(parsed["error"], "<e>");
}

// ip makes an address target, by default on port 80; name below makes a host-name target on port
// 443.
TargetAddress ip(const char* text, std::uint16_t port = 80) {
  return {asio::ip::make_address(text), port};
}
TargetAddress name(const char* text) { return {std::string(text), 443}; }

TEST(BypassRules, MatchesAddressesRangesAndSubdomains) {
  // The fourth entry has junk after its prefix length. The whole parse fails, instead of the bad
  // entry being dropped.
  auto rules = BypassRules::parse(R"(["10.0.0.0/8","192.0.2.7","2001:db8::/32","0.0.0.0/0x"])", "");
  ASSERT_FALSE(rules) << "a bad entry is refused, not skipped";
  // The domains are given in mixed case and with a trailing dot, yet they match lower-case names
  // without the dot.
  rules = BypassRules::parse(R"(["10.0.0.0/8","192.0.2.7","2001:db8::/32"])",
                             R"(["Example.ORG","yandex.ru."])");
  ASSERT_TRUE(rules) << rules.error();
  struct Case {
    TargetAddress target;
    bool direct;
  };
  // An IPv4-mapped target is judged against IPv4 ranges. A domain matches itself and names ending
  // in "." plus the domain, so badexample.org and example.org.evil.com do not match. A name target
  // that is an IPv4 literal is judged as that address.
  const Case cases[] = {
      {ip("10.1.2.3"), true},
      {ip("11.0.0.1"), false},
      {ip("192.0.2.7"), true},
      {ip("192.0.2.8"), false},
      {ip("2001:db8:1::5"), true},
      {ip("2001:db9::1"), false},
      {ip("::ffff:10.9.9.9"), true},
      {name("example.org"), true},
      {name("www.EXAMPLE.org"), true},
      {name("badexample.org"), false},
      {name("example.org.evil.com"), false},
      {name("mail.yandex.ru"), true},
      {name("10.4.4.4"), true},
      {name("other.net"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(rules->matches(c.target), c.direct) << c.target.text();
}

// A range written in IPv6's IPv4-mapped form is that IPv4 range: targets
// are judged in IPv4 form, and the device routes it as IPv4.
TEST(BypassRules, MappedRangesAreTheirIpv4Ranges) {
  auto rules = BypassRules::parse(R"(["::ffff:192.0.2.7","::ffff:198.51.100.0/120"])", "");
  ASSERT_TRUE(rules) << rules.error();
  const struct {
    TargetAddress target;
    bool direct;
  } cases[] = {
      {ip("192.0.2.7"), true},      {ip("::ffff:192.0.2.7"), true},    {ip("192.0.2.8"), false},
      {ip("198.51.100.200"), true}, {ip("::ffff:198.51.100.1"), true}, {ip("198.51.101.1"), false},
      {name("192.0.2.7"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(rules->matches(c.target), c.direct) << c.target.text();
  // networks() holds the converted IPv4 forms, in the order the entries were given.
  ASSERT_EQ(rules->networks().size(), 2u);
  EXPECT_EQ(rules->networks()[0].base, asio::ip::make_address("192.0.2.7"));
  EXPECT_EQ(rules->networks()[0].prefix, 32u);
  EXPECT_EQ(rules->networks()[1].base, asio::ip::make_address("198.51.100.0"));
  EXPECT_EQ(rules->networks()[1].prefix, 24u);
}

std::string base64(std::string_view text) {
  // Standard padded Base64 gives 4 characters for each started 3-byte group. For example, 4 bytes
  // give 4 * ((4 + 2) / 3) = 8 characters.
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  return out;
}

TEST(ZrkapiRequest, DecodesTheApplicationsRequestObject) {
  // The body is a JSON string whose content is JSON text, and it comes back unescaped. config is
  // kept as the text given. A non-ASCII header value passes through unchanged.
  auto request = parse_api_request(base64(
      R"({"body":"{\"a\":1}","config":"Y2Zn","headers":{"Content-Type":"application/json","X-Id":"д"},"method":"POST","url":"https://api.example.com/x"})"));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, "https://api.example.com/x");
  EXPECT_EQ(request->body, R"({"a":1})");
  EXPECT_EQ(request->config, "Y2Zn");
  EXPECT_EQ(request->headers, (std::map<std::string, std::string>{
                                  {"Content-Type", "application/json"}, {"X-Id", "д"}}));
  // Lengths 1, 2 and 3 give two '=', one '=' and no padding, so each ending of the decoder is
  // exercised.
  for (std::string_view text : {"", "a", "ab", "abc"}) {
    auto decoded = decode_base64(base64(text));
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, text);
  }
}

TEST(ZrkapiRequest, RefusesMalformedRequests) {
  struct Case {
    std::string base64;
    const char* error;
  };
  // Refused Base64 includes a length that is not a multiple of 4, a character outside the
  // alphabet, an inner blank, and padding at the front. An empty input decodes to no bytes, so it
  // fails later as "not JSON". A CRLF inside a header value or the URL is refused, so a request
  // cannot add header lines of its own.
  const Case cases[] = {
      {"abc", "not standard Base64"},
      {"ab!d", "not standard Base64"},
      {"YW Jj", "not standard Base64"},
      {"=AAA", "not standard Base64"},
      {"", "not JSON"},
      {base64("{not json"), "not JSON"},
      {base64("[1,2]"), "not a JSON object"},
      {base64(R"({"url":"http://x"})"), "no \"method\""},
      {base64(R"({"method":"GET"})"), "no \"url\""},
      {base64(R"({"method":"GET","url":5})"), "\"url\" is not text"},
      {base64(R"({"method":"GE T","url":"http://x"})"), "not a valid HTTP method"},
      {base64(R"({"method":"GET","url":"http://x","body":1})"), "\"body\" is not text"},
      {base64(R"({"method":"GET","url":"http://x","headers":[]})"), "headers are not an object"},
      {base64(R"({"method":"GET","url":"http://x","headers":{"A":1}})"), "\"A\" is not text"},
      {base64(R"({"method":"GET","url":"http://x","headers":{"A":"b\r\nEvil: 1"}})"),
       "not a valid header"},
      {base64(R"({"method":"GET","url":"http://x\r\n"})"), "url is not valid"},
  };
  for (const Case& c : cases) {
    auto request = parse_api_request(c.base64);
    ASSERT_FALSE(request) << c.base64;
    EXPECT_NE(request.error().find(c.error), std::string::npos) << request.error();
  }
}

TEST(ZrkapiRequest, AnswerIsTheMarkerAndOneCompactRawObject) {
  // The answer is compact: no blanks, and the keys in the order status, body, error. A status of 0
  // goes with error text.
  EXPECT_EQ(format_raw_answer({200, "{\"ok\":true}", ""}),
            R"(<<<ZRKAPI>>>{"status":200,"body":"{\"ok\":true}","error":""})");
  EXPECT_EQ(format_raw_answer({0, "", "timeout"}),
            R"(<<<ZRKAPI>>>{"status":0,"body":"","error":"timeout"})");
  // The byte 0xFF is not valid UTF-8. It comes out as U+FFFD, the bytes EF BF BD, so the JSON
  // stays valid.
  EXPECT_EQ(format_raw_answer({200, "\xff", ""}),
            "<<<ZRKAPI>>>{\"status\":200,\"body\":\"\xEF\xBF\xBD\",\"error\":\"\"}")
      << "a body that is not UTF-8 must still give valid JSON";
}

}  // namespace
}  // namespace tenvar::companion
