#include "subscription.hpp"

#include <charconv>

#include "base64.hpp"

namespace tenvar::companion {
namespace {

constexpr std::string_view k_scheme = "ss://";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must lie inside the string, so a trailing "%4" fails instead of reading past
    // the end; "%41" gives 4 * 16 + 1 = 65.
    int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail("bad percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Result<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  // from_chars takes no sign or leading space, and the end-pointer check refuses trailing text, so
  // "80x", " 80" and "0" all fail.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || value == 0 ||
      value > 65535)
    return fail("port \"" + std::string(text) + "\" is not a number from 1 to 65535");
  return static_cast<std::uint16_t>(value);
}

// "method:password", either Base64 (the usual form) or percent-encoded plain.
Result<std::pair<std::string, std::string>> parse_userinfo(std::string_view userinfo) {
  std::string plain;
  // Neither ':' nor '%' is in the Base64 alphabet that decode_loose_base64 accepts, so either one
  // marks the percent-encoded plain form.
  if (userinfo.find_first_of(":%") != std::string_view::npos) {
    auto decoded = percent_decode(userinfo);
    if (!decoded) return fail("user info: " + decoded.error());
    plain = std::move(*decoded);
  } else {
    auto decoded = decode_loose_base64(userinfo);
    if (!decoded) return fail("user info is neither Base64 nor \"method:password\"");
    plain = std::move(*decoded);
  }
  auto colon = plain.find(':');
  if (colon == std::string::npos) return fail("user info has no \"method:password\"");
  // The split is at the first colon, so the password may hold colons: "m:a:b" gives method "m" and
  // password "a:b".
  return std::pair{plain.substr(0, colon), plain.substr(colon + 1)};
}

}  // namespace

Result<std::string> decode_loose_base64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (is_space(c)) continue;
    // The URL-safe letters are mapped to the standard ones and whitespace is dropped, so
    // line-wrapped or URL-safe text decodes the same.
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    clean.push_back(c);
  }
  while (!clean.empty() && clean.back() == '=') clean.pop_back();
  for (char c : clean)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/'))
      return fail("not Base64");
  // A length of 4n+1 leaves six stray bits that no encoder produces. The padding then restores a
  // multiple of four: 10 characters get 2 '='.
  if (clean.empty() || clean.size() % 4 == 1) return fail("not Base64");
  std::size_t padding = (4 - clean.size() % 4) % 4;
  clean.append(padding, '=');
  auto out = decode_base64_block(clean);
  if (!out) return fail("not Base64");
  return std::move(*out);
}

Result<SubscriptionServer> parse_ss_uri(std::string_view uri) {
  if (!uri.starts_with(k_scheme)) return fail("not an ss:// URI");
  std::string_view rest = uri.substr(k_scheme.size());
  SubscriptionServer server;
  // The tag is cut off first, so a '?' or '@' inside it cannot be taken for the query or the
  // user-info separator.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto tag = percent_decode(rest.substr(hash + 1));
    if (!tag) return fail("tag: " + tag.error());
    server.tag = std::move(*tag);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A plugin key counts only at the start of the query or right after '&'. Other keys are ignored.
  if (query.starts_with("plugin=") || query.find("&plugin=") != std::string_view::npos)
    return fail("plugins are not supported");
  if (rest.ends_with('/')) rest.remove_suffix(1);

  // The last '@' is used, so the user info may contain '@' while the host may not (see the host
  // check below).
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return fail("no \"user info@host:port\"");
  auto userinfo = parse_userinfo(rest.substr(0, at));
  if (!userinfo) return fail(userinfo.error());
  auto& [method, password] = *userinfo;
  if (method != k_subscription_cipher)
    return fail("cipher \"" + method + "\" is not supported (only " +
                std::string(k_subscription_cipher) + ")");
  if (password.empty()) return fail("empty password");
  server.password = std::move(password);

  std::string_view hostport = rest.substr(at + 1);
  std::string_view port_text;
  // The host is stored without brackets. At least ':' and one port character must follow ']'.
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || hostport.substr(close + 1).size() < 2 ||
        hostport[close + 1] != ':')
      return fail("bad [IPv6]:port");
    server.host = std::string(hostport.substr(1, close - 1));
    port_text = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return fail("no port");
    server.host = std::string(hostport.substr(0, colon));
    port_text = hostport.substr(colon + 1);
  }
  if (server.host.empty()) return fail("empty host");
  // Bracketed hosts skip this character check because an IPv6 address contains ':'.
  if (server.host.find_first_of(" /\\@[]:") != std::string::npos && !hostport.starts_with('['))
    return fail("bad host \"" + server.host + "\"");
  auto port = parse_port(port_text);
  if (!port) return fail(port.error());
  server.port = *port;
  return server;
}

Result<Subscription> parse_subscription(std::string_view text) {
  std::string decoded;
  std::string_view lines = trim(text);
  if (lines.empty()) return fail("subscription is empty");
  if (lines.find(k_scheme) == std::string_view::npos) {
    auto plain = decode_loose_base64(lines);
    if (!plain) return fail("subscription is neither ss:// lines nor their Base64");
    decoded = std::move(*plain);
    lines = decoded;
  }
  Subscription subscription;
  std::size_t number = 0;
  while (!lines.empty()) {
    auto end = lines.find('\n');
    std::string_view line = trim(lines.substr(0, end));
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    // Blank lines are counted too, so the numbers in refusals match the lines of the trimmed or
    // decoded text.
    ++number;
    if (line.empty()) continue;
    auto server = parse_ss_uri(line);
    if (server)
      subscription.servers.push_back(std::move(*server));
    else
      subscription.refused.push_back("line " + std::to_string(number) + ": " + server.error());
  }
  // Every refusal is joined into the error, so a caller sees why each line failed.
  if (subscription.servers.empty()) {
    std::string why = "subscription has no usable server";
    for (std::size_t i = 0; i < subscription.refused.size(); ++i)
      why += (i == 0 ? ": " : "; ") + subscription.refused[i];
    return fail(why);
  }
  return subscription;
}

}  // namespace tenvar::companion
