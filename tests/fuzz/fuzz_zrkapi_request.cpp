// The -zrkapi request over any bytes, both as the Base64 text it is given
// and as the JSON inside it. The strict Base64 reader takes back what the
// standard encoder wrote; a request read has a token method, a one-line url
// and headers that cannot start another line, and written back as JSON it
// reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "zrkapi_request.hpp"

namespace companion = tenvar::companion;

namespace {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool one_line(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return false;
  return true;
}

void check(const companion::ApiRequest& request) {
  if (!token(request.method) || request.url.empty() || !one_line(request.url)) std::abort();
  for (const auto& [name, value] : request.headers)
    if (!token(name) || !one_line(value)) std::abort();
  nlohmann::json json = {{"method", request.method},
                         {"url", request.url},
                         {"headers", request.headers},
                         {"body", request.body},
                         {"config", request.config}};
  // The JSON reader takes only UTF-8: a strict writer must manage.
  auto again = companion::parse_api_request(
      base64(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)));
  if (!again || again->method != request.method || again->url != request.url ||
      again->headers != request.headers || again->body != request.body ||
      again->config != request.config)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = companion::decode_base64(base64(text));
  if (!decoded || *decoded != text) std::abort();

  for (const std::string& given : {std::string(text), base64(text)}) {
    auto request = companion::parse_api_request(given);
    if (!request) {
      if (request.error().empty()) std::abort();
      continue;
    }
    check(*request);
  }
  return 0;
}
