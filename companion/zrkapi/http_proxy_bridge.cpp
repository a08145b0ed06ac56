/*
 * Runs a loopback HTTP proxy that serves a single target, relaying each accepted connection
 * through the SOCKS5 front. serve reads and checks one request head, which is either CONNECT or an
 * absolute http URL. It refuses any host and port other than the configured target, then opens a
 * SOCKS5 CONNECT with the front's login. Next it forwards either the rebuilt origin head or a 200
 * answer together with any early bytes, and relays both directions with two pump coroutines. The
 * shared State keeps the acceptor and settings alive for the accept loop and every serve
 * coroutine. listen binds the port, start begins accepting, and stop only closes the acceptor, so
 * open connections run on.
 */
#include "http_proxy_bridge.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "diag.hpp"
#include "platform/os_error.hpp"
#include "socks5.hpp"
#include "target_address.hpp"

// GCC 12 takes Asio's sized delete of a nested coroutine frame for a
// mismatch with its operator new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tenvar::companion {

namespace http_proxy {
namespace {

// The tchar set of HTTP tokens: letters, digits and these marks.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

// ASCII-only case folding, which is enough for header names and schemes.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Host names may use only letters, digits and - . _ ~, so percent-encoding and user information
// are refused.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Leading zeros are accepted, so "080" gives 80, while 0 and any value above 65535 (for example
// "99999") are refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct Authority {
  std::string host;
  std::uint16_t port = 0;
};

// host[:port]; a name, an IPv4 literal or a bracketed IPv6 literal. No user
// information: a proxy request never needs it.
std::optional<Authority> parse_authority(std::string_view text,
                                         std::optional<std::uint16_t> default_port) {
  Authority out;
  std::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" the host is stored without brackets as "::1", and the port text is "8080".
    out.host = std::string(text.substr(1, close - 1));
    std::error_code ec;
    (void)asio::ip::make_address_v6(out.host, ec);
    if (ec) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    // The first colon splits host from port. An unbracketed IPv6 literal such as "::1" then leaves
    // an empty host and is refused.
    auto colon = text.find(':');
    std::string_view host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      has_port = true;
    }
    // The 255-byte cap is what lets socks_connect send the name with its one-byte SOCKS5 length.
    if (host.empty() || host.size() > 255) return std::nullopt;
    for (char c : host)
      if (!is_name_char(c)) return std::nullopt;
    out.host = std::string(host);
  }
  // The default port applies only when none is written. CONNECT passes no default, so its port is
  // required.
  if (has_port) {
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    out.port = *port;
  } else if (default_port) {
    out.port = *default_port;
  } else {
    return std::nullopt;
  }
  return out;
}

// Every line ends in CR LF; no NUL anywhere. Checked over what came so far,
// so that a client that will never send a proper end is refused at once.
std::optional<std::string> bad_bytes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return "NUL in the request head";
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) return "line break without carriage return";
    // A CR at the very end is not judged yet, since the byte after it has not arrived.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] != '\n')
      return "carriage return without line break";
  }
  return std::nullopt;
}

bool is_hop_by_hop(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "proxy-connection") ||
         iequals(name, "keep-alive");
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The header names that Connection headers list: they are meant for this hop.
std::vector<std::string_view> connection_options(const std::vector<std::string_view>& headers) {
  std::vector<std::string_view> names;
  for (std::string_view line : headers) {
    auto colon = line.find(':');
    if (!iequals(line.substr(0, colon), "connection")) continue;
    // The Connection values are split on commas, trimmed and stripped of empty items: "close,
    // X-Foo" gives close and X-Foo.
    for (std::string_view rest = line.substr(colon + 1); !rest.empty();) {
      auto comma = rest.find(',');
      std::string_view name = trim_blanks(rest.substr(0, comma));
      if (!name.empty()) names.push_back(name);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return names;
}

}  // namespace

// Returns NeedMore until the blank line arrives. The size limit applies to the head only, so body
// bytes after it are not counted.
HeadParse parse_head(std::string_view received) {
  auto end = received.find("\r\n\r\n");
  std::string_view seen = end == std::string_view::npos ? received : received.substr(0, end + 4);
  if (seen.size() > k_max_head) return Malformed{"request head over 16 KiB"};
  if (auto bad = bad_bytes(seen)) return Malformed{*bad};
  if (end == std::string_view::npos) {
    // serve never reads past k_max_head, so a head that has reached the limit without ending is
    // refused rather than waited for.
    if (received.size() == k_max_head) return Malformed{"request head over 16 KiB"};
    return NeedMore{};
  }

  std::vector<std::string_view> lines;
  // Splits the head, up to the CRLF of its last line, into lines. A head that is only the blank
  // line gives one empty request line, which the space check then refuses.
  for (std::string_view rest = received.substr(0, end + 2); !rest.empty();) {
    auto eol = rest.find("\r\n");
    lines.push_back(rest.substr(0, eol));
    rest.remove_prefix(eol + 2);
  }
  std::string_view request_line = lines.front();
  auto first_space = request_line.find(' ');
  auto last_space = request_line.rfind(' ');
  // There must be at least two spaces. A target containing spaces then fails the blank check
  // below.
  if (first_space == std::string_view::npos || first_space == last_space)
    return Malformed{"request line is not method, target and version"};
  std::string_view method = request_line.substr(0, first_space);
  std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
  std::string_view version = request_line.substr(last_space + 1);
  if (!is_token(method)) return Malformed{"method is not a token"};
  if (target.empty()) return Malformed{"empty request target"};
  for (unsigned char c : target)
    if (c <= ' ' || c == 0x7f)
      return Malformed{"request target holds a blank or a control character"};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Malformed{"not HTTP/1.0 or 1.1"};

  std::vector<std::string_view> headers(lines.begin() + 1, lines.end());
  // No header line is empty, because the first blank line ends the head, so front() is safe.
  for (std::string_view line : headers) {
    if (line.front() == ' ' || line.front() == '\t') return Malformed{"folded header line"};
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
      return Malformed{"header line is not name: value"};
    for (unsigned char c : line.substr(colon + 1))
      if ((c < ' ' && c != '\t') || c == 0x7f)
        return Malformed{"control character in a header value"};
  }

  ProxyRequest out;
  // Bytes after the head are early data, which serve forwards once the front is connected.
  out.consumed = end + 4;
  // Method names are compared case-sensitively, as HTTP tokens are.
  if (method == "CONNECT") {
    auto authority = parse_authority(target, std::nullopt);
    if (!authority) return Malformed{"CONNECT target is not host:port"};
    out.tunnel = true;
    out.host = std::move(authority->host);
    out.port = authority->port;
    return out;
  }

  // Absolute form: the only form a client sends to a proxy for plain http.
  constexpr std::string_view k_scheme = "http://";
  if (target.size() < k_scheme.size() || !iequals(target.substr(0, k_scheme.size()), k_scheme))
    return Malformed{"target is not an absolute http URL"};
  std::string_view rest = target.substr(k_scheme.size());
  // The authority ends at the first /, ? or #.
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority_text = rest.substr(0, authority_end);
  std::string path(authority_end == std::string_view::npos ? "" : rest.substr(authority_end));
  if (path.find('#') != std::string::npos) return Malformed{"target carries a fragment"};
  if (path.empty() || path.front() == '?') path.insert(0, "/");
  auto authority = parse_authority(authority_text, 80);
  if (!authority) return Malformed{"target's host is not host[:port]"};
  out.host = std::move(authority->host);
  out.port = authority->port;

  // Dropping a header that frames the body would let the rest of it pass
  // for another request.
  auto options = connection_options(headers);
  for (std::string_view option : options)
    if (iequals(option, "host") || iequals(option, "content-length") ||
        iequals(option, "transfer-encoding"))
      return Malformed{"Connection names a header that frames the request"};
  auto named = [&](std::string_view name) {
    return std::any_of(options.begin(), options.end(),
                       [&](std::string_view option) { return iequals(option, name); });
  };

  // The target names the host; the connection serves this one request.
  out.origin_head.append(method).append(" ").append(path).append(" ").append(version);
  // Host is taken from the target as written, and the client's own Host lines are dropped below.
  out.origin_head.append("\r\nHost: ").append(authority_text).append("\r\n");
  for (std::string_view line : headers) {
    std::string_view name = line.substr(0, line.find(':'));
    if (iequals(name, "host") || is_hop_by_hop(name) || named(name)) continue;
    out.origin_head.append(line).append("\r\n");
  }
  // The origin closes after its answer, and the downstream pump carries that EOF to the client.
  out.origin_head.append("Connection: close\r\n\r\n");
  return out;
}

Result<Target> url_target(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("URL has no scheme");
  std::string_view scheme = url.substr(0, scheme_end);
  std::uint16_t default_port = 0;
  if (iequals(scheme, "http"))
    default_port = 80;
  else if (iequals(scheme, "https"))
    default_port = 443;
  else
    return fail("only http and https URLs are fetched");
  std::string_view rest = url.substr(scheme_end + 3);
  auto authority = parse_authority(rest.substr(0, rest.find_first_of("/?#")), default_port);
  if (!authority) return fail("URL's host is not host[:port]");
  return Target{std::move(authority->host), authority->port};
}

}  // namespace http_proxy

struct HttpProxyBridge::State {
  asio::io_context& io;
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t socks_port = 0;
  SocksLogin front_login;
  TargetAddress target;
  std::chrono::milliseconds handshake_timeout{};
};

namespace {

using asio::ip::tcp;
constexpr auto k_use = asio::use_awaitable;
constexpr std::size_t k_read_size = 64 * 1024;

constexpr std::string_view k_bad_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k_forbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k_bad_gateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k_established = "HTTP/1.1 200 Connection established\r\n\r\n";

// One client connection. serve, both pumps and the deadline handler share it through shared_ptrs.
struct Connection {
  explicit Connection(asio::io_context& io) : client(io), upstream(io), deadline(io) {}

  void close() {
    std::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
    deadline.cancel();
  }
  // A broken upstream must not look like a clean end to the client.
  void reset() {
    std::error_code ignored;
    // A linger time of zero makes the close send a reset instead of a FIN.
    client.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
  }

  tcp::socket client;
  tcp::socket upstream;
  asio::steady_timer deadline;  // until the relay begins
  bool relaying = false;
  // The number of pumps still running. The last one to finish closes both sockets.
  int pumps = 0;
};

void report_crash(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    diag().error("proxy bridge: connection ended by an internal error: {}", e.what());
  }
}

// An answer of the bridge's own, then the client's rest read away, so that
// the close does not become a reset that could destroy the answer.
asio::awaitable<void> answer_and_close(std::shared_ptr<Connection> c, std::string_view answer) {
  std::error_code ec;
  co_await asio::async_write(c->client, asio::buffer(answer), asio::redirect_error(k_use, ec));
  // After its own answer the bridge closes its send side, then reads until the client closes or an
  // error occurs.
  if (!ec) c->client.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  while (!ec)
    (void)co_await c->client.async_read_some(asio::buffer(sink), asio::redirect_error(k_use, ec));
  c->close();
}

// SOCKS5 CONNECT (RFC 1928, with the front's login, RFC 1929) through the
// front; names travel as names, so the far side resolves them.
asio::awaitable<bool> socks_connect(Connection& c, std::uint16_t socks_port,
                                    const SocksLogin& login, const std::string& host,
                                    std::uint16_t port) {
  std::error_code ec;
  co_await c.upstream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), socks_port),
                                    asio::redirect_error(k_use, ec));
  if (ec) co_return false;
  c.upstream.set_option(tcp::no_delay(true), ec);
  // Greeting, login and CONNECT request in one write.
  std::vector<std::uint8_t> hello{5, 1, socks5::k_password_auth};
  socks5::append_login(hello, login);
  // A CONNECT request header: version 5, command 1 and the reserved 0, followed by the target
  // address.
  hello.insert(hello.end(), {5, 1, 0});
  TargetAddress target{host, port};  // a name is at most 255 bytes: parse_head
  std::error_code not_ip;
  // Literal addresses go out with an address type of their own, and anything else goes out as a
  // name.
  if (auto ip = asio::ip::make_address(host, not_ip); !not_ip) target.host = ip;
  target.append_to(hello);
  co_await asio::async_write(c.upstream, asio::buffer(hello), asio::redirect_error(k_use, ec));
  std::array<std::uint8_t, 4> method_and_login{};
  if (!ec)
    co_await asio::async_read(c.upstream, asio::buffer(method_and_login),
                              asio::redirect_error(k_use, ec));
  // The method reply (5, password) and the login reply (version 1, status 0) must arrive as
  // exactly these four bytes.
  if (ec || method_and_login != std::array<std::uint8_t, 4>{5, socks5::k_password_auth, 1, 0})
    co_return false;
  std::array<std::uint8_t, 5> reply{};  // up to the first byte of the bound address
  co_await asio::async_read(c.upstream, asio::buffer(reply), asio::redirect_error(k_use, ec));
  if (ec || reply[0] != 5 || reply[1] != 0) co_return false;
  // reply[3] is the address type, and reply[4] is the first address byte already read. What
  // remains is the rest of the address plus the 2-byte port: 3+2 for IPv4, 15+2 for IPv6, or the
  // name length plus 2. Any other type is refused.
  std::size_t rest = reply[3] == 1   ? 3 + 2
                     : reply[3] == 4 ? 15 + 2
                     : reply[3] == 3 ? reply[4] + 2u
                                     : 0;
  if (rest == 0) co_return false;
  std::vector<std::uint8_t> bound(rest);
  co_await asio::async_read(c.upstream, asio::buffer(bound), asio::redirect_error(k_use, ec));
  co_return !ec;
}

void finish_pump(Connection& c) {
  if (--c.pumps == 0) c.close();
}

// Copies one direction until EOF, which only half-closes the other side so the opposite direction
// can finish.
asio::awaitable<void> pump(std::shared_ptr<Connection> c, bool upward) {
  tcp::socket& from = upward ? c->client : c->upstream;
  tcp::socket& to = upward ? c->upstream : c->client;
  std::vector<char> buffer(k_read_size);
  for (;;) {
    std::error_code ec;
    std::size_t n =
        co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(k_use, ec));
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
    if (ec) {
      // The tunnel resets a connection it could not carry: so does the bridge.
      if (upward)
        c->close();
      else
        c->reset();
      break;
    }
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(k_use, ec));
    if (ec) {
      c->close();
      break;
    }
  }
  finish_pump(*c);
}

asio::awaitable<void> serve(std::shared_ptr<HttpProxyBridge::State> state, tcp::socket client) {
  auto c = std::make_shared<Connection>(state->io);
  c->client = std::move(client);
  std::error_code ec;
  c->client.set_option(tcp::no_delay(true), ec);
  // The deadline covers the head read and the SOCKS5 handshake. Closing both sockets makes
  // whichever await is pending fail.
  c->deadline.expires_after(state->handshake_timeout);
  c->deadline.async_wait([c](std::error_code e) {
    if (!e && !c->relaying) c->close();
  });

  std::string received;
  http_proxy::HeadParse parsed;
  std::array<char, 4096> chunk;
  while (std::holds_alternative<http_proxy::NeedMore>(parsed = http_proxy::parse_head(received))) {
    // Reads are capped so received never exceeds k_max_head, which parse_head then refuses.
    std::size_t room = http_proxy::k_max_head - received.size();
    std::size_t n = co_await c->client.async_read_some(
        asio::buffer(chunk.data(), std::min(room, chunk.size())), asio::redirect_error(k_use, ec));
    if (ec) {
      c->close();
      co_return;
    }
    received.append(chunk.data(), n);
  }
  if (auto* bad = std::get_if<http_proxy::Malformed>(&parsed)) {
    diag().debug("proxy bridge: refused a request: {}", bad->reason);
    co_await answer_and_close(c, k_bad_request);
    co_return;
  }
  auto& request = std::get<http_proxy::ProxyRequest>(parsed);
  if (!TargetAddress{request.host, request.port}.same_as(state->target)) {
    diag().warn("proxy bridge: refused {}:{}, it serves only its request's target", request.host,
                request.port);
    co_await answer_and_close(c, k_forbidden);
    co_return;
  }
  if (!co_await socks_connect(*c, state->socks_port, state->front_login, request.host,
                              request.port)) {
    diag().warn("proxy bridge: {}:{} not reachable through the front", request.host, request.port);
    // A CONNECT client gets a 502 answer, while a plain http client gets a reset.
    if (request.tunnel) {
      std::error_code ignored;
      c->upstream.close(ignored);
      co_await answer_and_close(c, k_bad_gateway);
    } else {
      c->reset();
    }
    co_return;
  }

  // Bytes the client sent after its head, such as a request body or a TLS hello, follow the head
  // upstream.
  std::string_view early = std::string_view(received).substr(request.consumed);
  if (request.tunnel) {
    co_await asio::async_write(c->client, asio::buffer(k_established),
                               asio::redirect_error(k_use, ec));
    if (!ec && !early.empty())
      co_await asio::async_write(c->upstream, asio::buffer(early), asio::redirect_error(k_use, ec));
  } else {
    // The origin head and the early bytes go upstream in one gather write.
    std::array<asio::const_buffer, 2> head{asio::buffer(request.origin_head), asio::buffer(early)};
    co_await asio::async_write(c->upstream, head, asio::redirect_error(k_use, ec));
  }
  if (ec) {
    c->close();
    co_return;
  }
  c->relaying = true;
  c->deadline.cancel();
  // The count is set before either pump can end. The upward pump is spawned, and the downward one
  // runs in this coroutine.
  c->pumps = 2;
  asio::co_spawn(state->io, pump(c, true), report_crash);
  co_await pump(c, false);
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpProxyBridge::State> state) {
  for (;;) {
    std::error_code ec;
    tcp::socket client = co_await state->acceptor.async_accept(asio::redirect_error(k_use, ec));
    // stop() closes the acceptor, which ends the loop.
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      diag().warn("proxy bridge: accept failed: {}", ec.message());
      asio::steady_timer pause(state->io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(k_use, ec));
      continue;
    }
    asio::co_spawn(state->io, serve(state, std::move(client)), report_crash);
  }
}

}  // namespace

Result<std::unique_ptr<HttpProxyBridge>> HttpProxyBridge::listen(
    asio::io_context& io, std::uint16_t socks_port, SocksLogin front_login,
    http_proxy::Target target, std::chrono::milliseconds handshake_timeout) {
  auto state = std::shared_ptr<State>(
      new State{io, tcp::acceptor(io), socks_port, std::move(front_login),
                TargetAddress{std::move(target.host), target.port}, handshake_timeout});
  std::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on 127.0.0.1:0: " + platform::os_error_text(ec.value()));
  return std::unique_ptr<HttpProxyBridge>(new HttpProxyBridge(std::move(state)));
}

// Closing the acceptor ends the loop. Coroutines still holding the State keep it alive.
HttpProxyBridge::~HttpProxyBridge() { stop(); }

std::uint16_t HttpProxyBridge::port() const {
  std::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

void HttpProxyBridge::start() { asio::co_spawn(state_->io, accept_loop(state_), report_crash); }

// Only the acceptor is closed, so connections already being served continue.
void HttpProxyBridge::stop() {
  std::error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace tenvar::companion
