/*
 * Extracts the server name from the start of a TLS stream. It checks the record header and reports
 * need_more until the whole first record is buffered. It then walks the ClientHello with Cursor,
 * whose reads narrow a span and fail rather than overrun. Any other shape yields an empty result.
 */
#include "tls_client_hello.hpp"

namespace tenvar::companion {
namespace {

using Status = ClientHelloSni::Status;

// A window over the bytes that every read narrows.
struct Cursor {
  std::span<const std::uint8_t> rest;

  // On failure, neither `out` nor `rest` changes.
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (rest.size() < n) return false;
    out = rest.first(n);
    rest = rest.subspan(n);
    return true;
  }
  bool skip(std::size_t n) {
    std::span<const std::uint8_t> ignored;
    return take(n, ignored);
  }
  // Big-endian; 1 to 3 bytes are read here.
  bool number(std::size_t bytes, std::size_t& out) {
    std::span<const std::uint8_t> b;
    if (!take(bytes, b)) return false;
    out = 0;
    for (auto v : b) out = (out << 8) | v;
    return true;
  }
  // A vector with a length prefix of `bytes` bytes.
  bool vector(std::size_t bytes, Cursor& out) {
    std::size_t n = 0;
    std::span<const std::uint8_t> body;
    if (!number(bytes, n) || !take(n, body)) return false;
    out = Cursor{body};
    return true;
  }
};

ClientHelloSni none() { return {}; }

bool host_name(std::span<const std::uint8_t> raw, std::string& out) {
  // Rejects empty names, names over 253 bytes, bytes outside letters, digits, '-', '.' and '_', a
  // leading dot and empty labels. One trailing dot is removed, so "Example.COM." gives
  // "example.com".
  if (raw.empty() || raw.size() > 253) return false;
  out.clear();
  for (auto b : raw) {
    auto c = static_cast<char>(b);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
    out.push_back(c);
  }
  if (out.back() == '.') out.pop_back();
  return !out.empty() && out.front() != '.' && out.find("..") == std::string::npos;
}

}  // namespace

ClientHelloSni parse_client_hello_sni(std::span<const std::uint8_t> stream) {
  // Record header: handshake (22), version 3.x, length.
  if (stream.empty()) return {Status::need_more, {}};
  if (stream[0] != 22) return none();
  // The version byte is checked as soon as it arrives, so non-TLS streams are turned away without
  // waiting for more.
  if (stream.size() >= 2 && stream[1] != 3) return none();
  if (stream.size() < 5) return {Status::need_more, {}};
  // For example, bytes 3 and 4 of 0x02 0x00 give a 512-byte record after the 5-byte header.
  std::size_t record = (std::size_t{stream[3]} << 8) | stream[4];
  if (record == 0 || record > k_max_tls_record) return none();
  if (stream.size() < 5 + record) return {Status::need_more, {}};

  Cursor hello{stream.subspan(5, record)};
  std::size_t type = 0, length = 0;
  // Handshake type 1 is ClientHello; its 3-byte length must match the rest of the record exactly.
  if (!hello.number(1, type) || type != 1 || !hello.number(3, length)) return none();
  // A hello longer than its record would continue in the next one: not read.
  if (length != hello.rest.size()) return none();
  Cursor ext;
  Cursor ignored;
  // Skips the version (2) and random (32), then the session id, cipher suites and compression
  // methods by their length prefixes.
  if (!hello.skip(2 + 32) || !hello.vector(1, ignored) || !hello.vector(2, ignored) ||
      !hello.vector(1, ignored))
    return none();
  if (hello.rest.empty()) return none();  // no extensions
  // The extensions must be the last thing in the hello.
  if (!hello.vector(2, ext) || !hello.rest.empty()) return none();
  while (!ext.rest.empty()) {
    std::size_t ext_type = 0;
    Cursor body;
    if (!ext.number(2, ext_type) || !ext.vector(2, body)) return none();
    // Type 0 is server_name; every other extension is skipped.
    if (ext_type != 0) continue;
    Cursor list;
    if (!body.vector(2, list) || !body.rest.empty()) return none();
    while (!list.rest.empty()) {
      std::size_t name_type = 0;
      Cursor name;
      if (!list.number(1, name_type) || !list.vector(2, name)) return none();
      ClientHelloSni out;
      // The first host_name entry that passes wins. A server_name extension with no valid entry
      // gives none, without looking at later extensions.
      if (name_type == 0 && host_name(name.rest, out.name)) {
        out.status = Status::found;
        return out;
      }
    }
    return none();
  }
  return none();
}

}  // namespace tenvar::companion
