/*
 * Turns a Base64-encoded JSON request into an ApiRequest and writes an answer back as a marker
 * followed by a compact JSON object. decode_base64 checks the text's shape before decoding it, and
 * parse_api_request then parses the JSON and checks the method, url, the optional body and config,
 * and the headers. write_raw_answer sends status, body and error to a sink in pieces, passing each
 * text through write_json_text. format_raw_answer gathers those pieces into one string.
 */
#include "zrkapi_request.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "base64.hpp"

namespace tenvar::companion {
namespace {

// '=' is not in this set; decode_base64 accepts it only as trailing padding.
bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// These are the HTTP token characters, and empty text fails.
bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool has_line_break(std::string_view s) {
  // The explicit length of 3 makes the search include the NUL byte, which a plain literal would
  // end at.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A missing key and a null value are treated alike: a required field fails and an optional one
// yields empty text. Any other non-string value fails.
Result<std::string> text_field(const nlohmann::json& json, const char* key, bool required) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) {
    if (required) return fail(std::string("request has no \"") + key + "\"");
    return std::string();
  }
  if (!it->is_string()) return fail(std::string("request field \"") + key + "\" is not text");
  return it->get<std::string>();
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  std::size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::string_view body = text.substr(0, text.size() - padding);
  // An '=' anywhere but the end stays in the body and fails here; "QQ=A" has padding 0, so its '='
  // is rejected.
  if (text.size() % 4 != 0 || !std::all_of(body.begin(), body.end(), base64_char))
    return fail("request is not standard Base64");
  auto out = decode_base64_block(text);
  if (!out) return fail("request is not standard Base64");
  return std::move(*out);
}

Result<ApiRequest> parse_api_request(std::string_view base64) {
  auto decoded = decode_base64(base64);
  if (!decoded) return fail(decoded.error());
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  auto json = nlohmann::json::parse(*decoded, nullptr, false);
  if (json.is_discarded()) return fail("request is not JSON");
  if (!json.is_object()) return fail("request is not a JSON object");
  ApiRequest request;
  auto method = text_field(json, "method", true);
  if (!method) return fail(method.error());
  if (!token(*method)) return fail("request method is not a valid HTTP method");
  request.method = *method;
  auto url = text_field(json, "url", true);
  if (!url) return fail(url.error());
  if (url->empty() || has_line_break(*url)) return fail("request url is not valid");
  request.url = *url;
  auto body = text_field(json, "body", false);
  if (!body) return fail(body.error());
  request.body = *body;
  auto config = text_field(json, "config", false);
  if (!config) return fail(config.error());
  request.config = *config;
  // A missing or null "headers" leaves the map empty.
  if (auto it = json.find("headers"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return fail("request headers are not an object");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return fail("request header \"" + name + "\" is not text");
      auto text = value.get<std::string>();
      // A line break would let a value smuggle further headers in.
      if (!token(name) || has_line_break(text))
        return fail("request header \"" + name + "\" is not a valid header");
      request.headers.emplace(name, std::move(text));
    }
  }
  return request;
}

namespace {

// A cut at `n` or just before, so that no UTF-8 sequence is split.
std::size_t utf8_cut(std::string_view text, std::size_t n) {
  // Walks back over up to four bytes to find the last lead byte before n. If its sequence runs
  // past n, the cut moves to that byte: a 3-byte lead at n-1 gives a cut at n-1.
  std::size_t at = n;
  for (int back = 0; back < 4 && at > 0; ++back) {
    auto c = static_cast<unsigned char>(text[--at]);
    if ((c & 0xC0) != 0x80) {
      std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return at + length > n ? at : n;
    }
  }
  // Four continuation bytes with no lead among them are cut at n unchanged.
  return n;
}

// A JSON string in pieces; invalid UTF-8 becomes U+FFFD. "<" can only stand
// inside a string here; escaped, the marker can never appear in the body, so
// the last marker is always ours.
void write_json_text(std::string_view text, const std::function<void(std::string_view)>& sink) {
  constexpr std::size_t k_piece = 64 * 1024;
  sink("\"");
  std::string escaped;
  while (!text.empty()) {
    // Only text longer than one piece is cut, and every piece but the last ends on a sequence
    // boundary.
    std::size_t n = text.size() <= k_piece ? text.size() : utf8_cut(text, k_piece);
    std::string piece = nlohmann::json(std::string(text.substr(0, n)))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.remove_prefix(n);
    escaped.clear();
    // Drops the quotes that dump puts around each piece, so the pieces join into one string.
    for (char c : std::string_view(piece).substr(1, piece.size() - 2)) {
      if (c == '<')
        escaped.append("\\u003c");
      else
        escaped.push_back(c);
    }
    sink(escaped);
  }
  sink("\"");
}

}  // namespace

void write_raw_answer(const RawAnswer& answer, const std::function<void(std::string_view)>& sink) {
  // The status is written as a bare number before the two texts, keeping the field order fixed.
  sink("<<<ZRKAPI>>>{\"status\":" + std::to_string(answer.status) + ",\"body\":");
  write_json_text(answer.body, sink);
  sink(",\"error\":");
  write_json_text(answer.error, sink);
  sink("}");
}

std::string format_raw_answer(const RawAnswer& answer) {
  std::string text;
  write_raw_answer(answer, [&](std::string_view piece) { text.append(piece); });
  return text;
}

}  // namespace tenvar::companion
