#pragma once

// The request side of the tests' plain-HTTP servers: one request read from a
// connection, head and body. Asio only, so the Windows build shares it.

#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <asio/buffer.hpp>
#include <asio/completion_condition.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

namespace tenvar::testing {

struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Reads one request and its Content-Length body, answering "100 Continue" to
// a client that waits for it before the body (curl does for larger ones).
// nullopt when the connection ends first.
inline std::optional<SeenRequest> read_request(asio::ip::tcp::socket& peer) {
  std::error_code ec;
  std::string data;
  const std::size_t head = asio::read_until(peer, asio::dynamic_buffer(data), "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  SeenRequest seen;
  std::istringstream lines(data.substr(0, head));
  std::string line;
  std::getline(lines, line);
  std::istringstream request_line(line);
  request_line >> seen.method >> seen.target;
  while (std::getline(lines, line) && line != "\r") {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    seen.headers[name] = value;
  }
  const auto length_header = seen.headers.find("content-length");
  const std::size_t length =
      length_header == seen.headers.end() ? 0 : std::stoul(length_header->second);
  if (data.size() < head + length) {
    if (seen.headers["expect"] == "100-continue")
      asio::write(peer, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    if (!ec)
      asio::read(peer, asio::dynamic_buffer(data),
                 asio::transfer_exactly(head + length - data.size()), ec);
    if (ec) return std::nullopt;
  }
  seen.body = data.substr(head, length);
  return seen;
}

}  // namespace tenvar::testing
