#pragma once

// The "-zrkapi" request: standard Base64 of a JSON object
// {body, config, headers, method, url}, and the Raw answer printed back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tenvar::companion {

struct ApiRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string config;  // the partner-channel configuration, Base64 text
};

// Strict standard Base64 with padding; whitespace is not allowed.
[[nodiscard]] Result<std::string> decode_base64(std::string_view text);

[[nodiscard]] Result<ApiRequest> parse_api_request(std::string_view base64);

struct RawAnswer {
  std::uint16_t status = 0;
  std::string body;
  std::string error;
};

// The most of an answer's body the client reads: the application refuses
// larger outputs anyway.
inline constexpr std::size_t k_max_answer_body = 32 * 1024 * 1024;

// "<<<ZRKAPI>>>" and the compact Raw object {status, body, error} in field
// order, every "<" in it escaped as \u003c, handed to `sink` piece by piece
// so that a large body is never copied whole.
void write_raw_answer(const RawAnswer& answer, const std::function<void(std::string_view)>& sink);

// The same as one text.
[[nodiscard]] std::string format_raw_answer(const RawAnswer& answer);

}  // namespace tenvar::companion
