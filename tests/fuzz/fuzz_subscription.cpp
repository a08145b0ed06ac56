// The partner subscription over any text, and its loose Base64. Every
// server read is usable and reads back the same from a URI written in the
// other form (Base64 user info, percent-encoded tag); lines are counted
// once; the Base64 of any bytes, URL-safe and unpadded, decodes to them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "subscription.hpp"

namespace companion = tenvar::companion;

namespace {

std::string url_safe_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    out.append({'%', k_hex[byte >> 4], k_hex[byte & 15]});
  }
  return out;
}

void check_server(const companion::SubscriptionServer& server) {
  if (server.host.empty() || server.port == 0 || server.password.empty()) std::abort();
  bool bracketed = server.host.find_first_of(" /\\@[]:") != std::string::npos;
  std::string uri =
      "ss://" +
      url_safe_base64(std::string(companion::k_subscription_cipher) + ":" + server.password) + "@" +
      (bracketed ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port) +
      "/?group=x#" + percent_encoded(server.tag);
  auto again = companion::parse_ss_uri(uri);
  if (!again || again->host != server.host || again->port != server.port ||
      again->password != server.password || again->tag != server.tag)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = companion::decode_loose_base64(url_safe_base64(text));
  if (size != 0 && (!decoded || *decoded != text)) std::abort();

  if (auto one = companion::parse_ss_uri(text)) check_server(*one);

  auto subscription = companion::parse_subscription(text);
  if (!subscription) {
    if (subscription.error().empty()) std::abort();
    return 0;
  }
  if (subscription->servers.empty()) std::abort();
  // At most one entry per line of the text or of what its Base64 holds.
  std::size_t lines = 1;
  std::string_view counted = text;
  std::string plain;
  if (text.find("ss://") == std::string_view::npos) {
    auto decoded_text = companion::decode_loose_base64(text);
    if (!decoded_text) std::abort();
    plain = std::move(*decoded_text);
    counted = plain;
  }
  for (char c : counted) lines += c == '\n';
  if (subscription->servers.size() + subscription->refused.size() > lines) std::abort();
  for (const auto& server : subscription->servers) check_server(server);
  for (const auto& why : subscription->refused)
    if (!why.starts_with("line ")) std::abort();
  return 0;
}
