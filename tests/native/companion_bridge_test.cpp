// The loopback HTTP proxy bridge of the Windows -zrkapi road, here on Linux:
// its head parser, and the bridge itself in front of a real SOCKS5 front,
// Debian's ss-server and a loopback origin.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "companion_support.hpp"
#include "http_proxy_bridge.hpp"
#include "socks5.hpp"
#include "socks_front.hpp"
#include "subscription_route.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

using companion::HttpProxyBridge;
using namespace std::string_view_literals;
namespace http_proxy = companion::http_proxy;

constexpr std::size_t k_kib = 1024;
const char* const k_password = "bridge-pass";
// The front's login, as the helper makes one for each request.
const companion::SocksLogin k_login{"zrkapi", "0123456789abcdef0123456789abcdef"};

std::string ss_uri(std::uint16_t port) {
  return "ss://" + base64(std::string("chacha20-ietf-poly1305:") + k_password) +
         "@127.0.0.1:" + std::to_string(port);
}

// Built once on first use and shared by all tests: 1 MiB of patterned bytes.
const std::string& blob() {
  static const std::string data = patterned_bytes(1024 * k_kib);
  return data;
}

// A SOCKS5 front over `subscription` and the bridge in front of it for
// `target`, served by one event-loop thread, as proxy-client.exe runs them
// for one request.
// Without a subscription the bridge points at a port where nothing listens.
class BridgeOverFront {
 public:
  // On any setup failure this records it and returns early, leaving the bridge null so port()
  // gives 0. The ProxyBridge fixture checks for that.
  BridgeOverFront(const std::optional<std::string>& subscription, http_proxy::Target target,
                  std::chrono::milliseconds connect_timeout) {
    if (!subscription) {
      // The bridge is pointed at a port where nothing listens, so every request fails at its first
      // hop.
      auto bridge =
          HttpProxyBridge::listen(io_, nothing_.port(), k_login, target, std::chrono::seconds(10));
      EXPECT_TRUE(bridge) << bridge.error();
      if (!bridge) return;
      bridge_ = std::move(*bridge);
      bridge_->start();
      loop_ = std::thread([this] { io_.run(); });
      return;
    }
    auto servers = companion::subscription_servers(*subscription);
    EXPECT_TRUE(servers) << servers.error();
    if (!servers) return;
    companion::FrontOptions options;
    options.servers = std::move(*servers);
    options.connect_timeout = connect_timeout;
    // The front is restricted to the request's single target and to k_login, the same login the
    // bridge presents.
    options.only_target = companion::TargetAddress{target.host, target.port};
    options.login = k_login;
    auto front = companion::SocksFront::listen(io_, std::move(options));
    EXPECT_TRUE(front) << front.error();
    if (!front) return;
    front_ = std::move(*front);
    // The bridge relays to the front's port using the front's login, with the same single target.
    auto bridge =
        HttpProxyBridge::listen(io_, front_->port(), k_login, target, std::chrono::seconds(10));
    EXPECT_TRUE(bridge) << bridge.error();
    if (!bridge) return;
    bridge_ = std::move(*bridge);
    // Both listeners are started before the loop thread runs, so their first handlers are queued
    // when run() begins.
    front_->start();
    bridge_->start();
    loop_ = std::thread([this] { io_.run(); });
  }
  ~BridgeOverFront() {
    // Stopping is posted onto the loop thread, so bridge, front and io_ are stopped on the thread
    // that runs their handlers. io_.stop() ends run() despite the work guard.
    asio::post(io_, [this] {
      if (bridge_) bridge_->stop();
      if (front_) front_->stop();
      io_.stop();
    });
    // If setup failed before the thread was started, the posted stop never runs and there is
    // nothing to join.
    if (loop_.joinable()) loop_.join();
  }
  // Both ports read 0 when setup failed.
  [[nodiscard]] std::uint16_t port() const { return bridge_ ? bridge_->port() : 0; }
  [[nodiscard]] std::uint16_t front_port() const { return front_ ? front_->port() : 0; }

 private:
  // Declared first, so it is destroyed last: the context outlives front_, bridge_ and the guard
  // that use it.
  asio::io_context io_{1};
  // Keeps run() from returning while no work is pending, e.g. between two requests.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<companion::SocksFront> front_;
  std::unique_ptr<HttpProxyBridge> bridge_;
  ClosedPort nothing_;
  std::thread loop_;
};

// Writes `bytes` to 127.0.0.1:`port` (then ends its sending side when
// `then_leave`) and reads until the far side ends its side (or 30 s of
// silence, which only a fault reaches).
std::string exchange(std::uint16_t port, std::string_view bytes, bool then_leave = false) {
  // A raw socket, so tests can send heads curl would never send and see the exact bytes that come
  // back.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The 30 s receive timeout makes a silent bridge end the read loop instead of hanging the test.
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string answer;
  // If the connect fails, nothing is sent and the answer stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a peer that already closed into an error return instead of
      // SIGPIPE.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // The half-close tells the bridge the client has finished sending while still letting it
    // answer.
    if (then_leave) ::shutdown(fd, SHUT_WR);
    char buffer[16384];
    // Reads until the peer closes (0) or an error or timeout (-1), so the answer is everything the
    // bridge sent.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

using Fetch = Fetched;

// libcurl as the bridge's client: absolute form for http URLs, or a CONNECT
// tunnel first when `tunnel` is set.
Fetch fetch_via_bridge(const std::string& url, std::uint16_t bridge, bool tunnel,
                       const std::string* post = nullptr) {
  // The proxy is the bridge's loopback address. When `post` is given its bytes are sent as a
  // request body.
  return curl_get(url, "http://127.0.0.1:" + std::to_string(bridge), 60'000, tunnel, post);
}

// parse_head returns ProxyRequest, NeedMore or Malformed. For a request, `consumed` is the head's
// length, so bytes after it are left to forward. origin_head is the rewritten head sent to the
// origin, and it is empty for CONNECT.
TEST(ProxyBridgeHead, ReadsConnectAndAbsoluteFormTargets) {
  struct Case {
    const char* name;
    std::string head;
    bool tunnel;
    std::string host;
    std::uint16_t port;
    std::string origin_head;
  };
  // In the rewritten heads, Host always comes from the target ("Host: other" becomes
  // "Example.com:8080", and the default port 80 is left out). Hop-by-hop headers are dropped, as
  // are headers named in Connection (X-Secret, x-trace, Upgrade), and "Connection: close" is
  // appended.
  const Case cases[] = {
      {"CONNECT by name",
       "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n", true,
       "api.example.com", 443, ""},
      {"CONNECT to an IPv6 literal", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", true, "::1", 8443, ""},
      {"absolute form: Host from the target, hop-by-hop headers dropped",
       "POST http://Example.com:8080/a/b?x=1 HTTP/1.1\r\nHost: other\r\nX-Token: t1\r\n"
       "Proxy-Connection: Keep-Alive\r\nconnection: keep-alive\r\nKeep-Alive: 5\r\n"
       "Content-Length: 3\r\n\r\n",
       false, "Example.com", 8080,
       "POST /a/b?x=1 HTTP/1.1\r\nHost: Example.com:8080\r\nX-Token: t1\r\nContent-Length: "
       "3\r\nConnection: close\r\n\r\n"},
      {"absolute form: headers a Connection header names dropped",
       "GET http://h/ HTTP/1.1\r\nConnection: X-Secret , x-trace\r\nX-Secret: s\r\n"
       "X-Token: t1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-Trace: 1\r\n\r\n",
       false, "h", 80, "GET / HTTP/1.1\r\nHost: h\r\nX-Token: t1\r\nConnection: close\r\n\r\n"},
      {"absolute form without a path, scheme in capitals, HTTP/1.0",
       "GET HTTP://127.0.0.1 HTTP/1.0\r\n\r\n", false, "127.0.0.1", 80,
       "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"absolute form with only a query", "GET http://h?q=1 HTTP/1.1\r\n\r\n", false, "h", 80,
       "GET /?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes after the head must not be counted in `consumed`.
    const std::string received = c.head + "after the head";
    auto parsed = http_proxy::parse_head(received);
    auto* request = std::get_if<http_proxy::ProxyRequest>(&parsed);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->consumed, c.head.size());
    EXPECT_EQ(request->tunnel, c.tunnel);
    EXPECT_EQ(request->host, c.host);
    EXPECT_EQ(request->port, c.port);
    EXPECT_EQ(request->origin_head, c.origin_head);
  }
  // A head not yet complete asks for more, however it was cut.
  const std::string whole = "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n";
  // Every proper prefix, the empty one included, must ask for more rather than be refused.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(std::holds_alternative<http_proxy::NeedMore>(
        http_proxy::parse_head(std::string_view(whole).substr(0, cut))));
  }
}

// Heads the bridge must refuse: each is checked against the parser and sent
// to the running bridge, which answers 400 and closes.
struct MalformedHead {
  const char* name;
  std::string bytes;
};
std::vector<MalformedHead> malformed_heads() {
  // The padding alone equals k_max_head, so this head is over the bound even though it is
  // complete.
  const std::string over_bound =
      "GET http://h/ HTTP/1.1\r\nX-Pad: " + std::string(http_proxy::k_max_head, 'a') + "\r\n\r\n";
  return {
      {"not HTTP at all", "\x16\x03\x01\x02\x05\x01\r\n\r\n"},
      {"no version", "GET http://h/\r\n\r\n"},
      {"HTTP/2.0", "GET http://h/ HTTP/2.0\r\n\r\n"},
      {"two blanks between method and target", "GET  http://h/ HTTP/1.1\r\n\r\n"},
      {"method is not a token", "G(T http://h/ HTTP/1.1\r\n\r\n"},
      {"origin form is no proxy request", "GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"https in absolute form", "GET https://h/ HTTP/1.1\r\n\r\n"},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n"},
      {"empty host", "GET http:///x HTTP/1.1\r\n\r\n"},
      {"user information", "GET http://user:pw@h/ HTTP/1.1\r\n\r\n"},
      {"fragment", "GET http://h/a#b HTTP/1.1\r\n\r\n"},
      {"port 0", "GET http://h:0/ HTTP/1.1\r\n\r\n"},
      {"empty port", "GET http://h:/ HTTP/1.1\r\n\r\n"},
      {"port over 65535", "CONNECT h:70000 HTTP/1.1\r\n\r\n"},
      {"CONNECT without a port", "CONNECT h HTTP/1.1\r\n\r\n"},
      {"CONNECT to an absolute URL", "CONNECT http://h:80/ HTTP/1.1\r\n\r\n"},
      {"IPv6 literal without brackets", "CONNECT ::1:443 HTTP/1.1\r\n\r\n"},
      {"bracketed text that is no IPv6 literal", "CONNECT [h]:443 HTTP/1.1\r\n\r\n"},
      {"host name over 255 characters",
       "CONNECT " + std::string(256, 'a') + ":443 HTTP/1.1\r\n\r\n"},
      {"blank in a host name", "GET http://h%20x/ HTTP/1.1\r\n\r\n"},
      {"header without a colon", "GET http://h/ HTTP/1.1\r\nX-Token t1\r\n\r\n"},
      {"Connection naming the body's length",
       "POST http://h/ HTTP/1.1\r\nConnection: Content-Length\r\nContent-Length: 4\r\n\r\n"},
      {"Connection naming the transfer coding",
       "POST http://h/ HTTP/1.1\r\nConnection: close, transfer-encoding\r\n\r\n"},
      {"blank before the colon", "GET http://h/ HTTP/1.1\r\nX-Token : t1\r\n\r\n"},
      {"folded header line", "GET http://h/ HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n"},
      {"control character in a value", "GET http://h/ HTTP/1.1\r\nX-A: 1\x01\r\n\r\n"},
      {"bare line feeds", "GET http://h/ HTTP/1.1\nHost: h\n\n"},
      {"carriage return alone", "GET http://h/ HTTP/1.1\rHost: h\r\n\r\n"},
      {"NUL in the head", std::string("GET http://h/ HTTP/1.1\r\nX-A: \0\r\n\r\n"sv)},
      {"head over 16 KiB with its end", over_bound},
      {"16 KiB and no end of the head",
       "GET http://h/ HTTP/1.1\r\nX-Pad: " + std::string(http_proxy::k_max_head + 4096, 'a')},
  };
}

// Each test gets an origin with /echo and the blob route, an ss-server logging to the temporary
// folder, and a bridge whose one target is localhost at the origin's port.
class ProxyBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the body and reports, in headers, the target, Host and X-Token the origin received.
    // Three hop headers are joined with '|', so all three absent reads "||".
    http_.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Seen-Target", req.target);
      res.set_header("X-Seen-Host", req.get_header_value("Host"));
      res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
      res.set_header("X-Seen-Hop", req.get_header_value("Proxy-Connection") + "|" +
                                       req.get_header_value("Keep-Alive") + "|" +
                                       req.get_header_value("X-Secret"));
      res.set_content(req.body, "application/octet-stream");
    });
    serve_bytes(http_, blob());
    server_ = start_ss_server(k_password, tmp_.path() / "ss-server.log");
    ASSERT_TRUE(server_.has_value()) << "ss-server did not start";
    bridge_.emplace(ss_uri(server_->port), http_proxy::Target{"localhost", http_.port()},
                    std::chrono::seconds(10));
    ASSERT_NE(bridge_->port(), 0);
  }
  std::string url(const std::string& path) const {
    return "http://localhost:" + std::to_string(http_.port()) + path;
  }
  // Connections ss-server made to the origin, by the name the bridge passed on.
  std::size_t tunnelled() const {
    // Counts connections the log records to the origin's port; before/after differences show how
    // many requests used the tunnel.
    return ss_server_connects(tmp_.path() / "ss-server.log", http_.port());
  }

  ScopedTmpdir tmp_;
  LocalHttpServer http_;
  std::optional<SsServer> server_;
  std::optional<BridgeOverFront> bridge_;
};

TEST_F(ProxyBridge, CarriesBothFormsThroughTheTunnelIntact) {
  // A 300 KiB upload and the full 1 MiB download are compared by hash in both forms.
  const std::string upload = blob().substr(0, 300 * k_kib);
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "CONNECT" : "absolute form");
    std::size_t before = tunnelled();
    Fetch download =
        fetch_via_bridge(url("/bytes/" + std::to_string(blob().size())), bridge_->port(), tunnel);
    ASSERT_EQ(download.code, CURLE_OK) << curl_easy_strerror(download.code);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(sha256_hex(download.body), sha256_hex(blob()));
    Fetch echoed = fetch_via_bridge(url("/echo"), bridge_->port(), tunnel, &upload);
    ASSERT_EQ(echoed.code, CURLE_OK) << curl_easy_strerror(echoed.code);
    EXPECT_EQ(echoed.status, 201);
    EXPECT_EQ(sha256_hex(echoed.body), sha256_hex(upload));
    // Each form makes two requests, and both must appear as new tunnel connections.
    EXPECT_EQ(tunnelled(), before + 2) << "each request went through ss-server";
  }
}

TEST_F(ProxyBridge, OriginGetsOriginFormWithTheTargetsHostAndNoProxyHeaders) {
  const std::string authority = "localhost:" + std::to_string(http_.port());
  std::string answer = exchange(bridge_->port(), "POST http://" + authority +
                                                     "/echo?x=1 HTTP/1.1\r\nHost: wrong.invalid\r\n"
                                                     "Proxy-Connection: keep-alive\r\n"
                                                     "Keep-Alive: 300\r\nX-Token: t1\r\n"
                                                     "Connection: X-Secret\r\nX-Secret: s\r\n"
                                                     "Content-Length: 4\r\n\r\nping");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;
  EXPECT_NE(answer.find("X-Seen-Target: /echo?x=1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Seen-Host: " + authority + "\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Seen-Token: t1\r\n"), std::string::npos) << answer;
  // "||" shows that Proxy-Connection, Keep-Alive and the X-Secret named by Connection all failed
  // to reach the origin.
  EXPECT_NE(answer.find("X-Seen-Hop: ||\r\n"), std::string::npos) << answer;
  // The four body bytes after the head reach the origin unchanged and are echoed back.
  EXPECT_TRUE(answer.ends_with("\r\n\r\nping")) << answer;
  EXPECT_EQ(tunnelled(), 1u);
}

// The CONNECT head and the next request go out in one write. Bytes past the CONNECT head must be
// forwarded into the tunnel, or the origin would never answer.
TEST_F(ProxyBridge, ForwardsWhatTheClientSentAlongWithItsConnect) {
  const std::string authority = "localhost:" + std::to_string(http_.port());
  std::string answer =
      exchange(bridge_->port(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\n\r\nGET /bytes/5 HTTP/1.1\r\nHost: " + authority +
                                    "\r\nConnection: close\r\n\r\n");
  // The bridge's own reply comes first, then the origin's answer carried through the tunnel.
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  ASSERT_TRUE(answer.starts_with(established + "HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + blob().substr(0, 5))) << answer;
  EXPECT_EQ(tunnelled(), 1u);
}

TEST_F(ProxyBridge, RefusesMalformedHeadsWith400AndKeepsServing) {
  for (const MalformedHead& c : malformed_heads()) {
    SCOPED_TRACE(c.name);
    auto parsed = http_proxy::parse_head(c.bytes);
    // Each head must be Malformed for the parser and get exactly this 400 reply from the live
    // bridge.
    EXPECT_TRUE(std::holds_alternative<http_proxy::Malformed>(parsed));
    std::string answer = exchange(bridge_->port(), c.bytes);
    EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // Clients that leave in the middle of a head get nothing and harm nothing.
  for (std::size_t cut : {0, 1, 20, 40}) {
    const std::string head = "GET " + url("/bytes/3") + " HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(exchange(bridge_->port(), head.substr(0, cut), true), "");
  }
  // No refused or abandoned request opened a tunnel, and a normal request still works afterwards.
  EXPECT_EQ(tunnelled(), 0u) << "no refused request reached the tunnel";
  Fetch after = fetch_via_bridge(url("/bytes/3"), bridge_->port(), false);
  EXPECT_EQ(after.code, CURLE_OK) << curl_easy_strerror(after.code);
  EXPECT_EQ(after.body, blob().substr(0, 3));
}

// Any local user can reach the bridge's port: it relays only to the one
// target of its request, whatever the form, and never opens a tunnel for
// another.
TEST_F(ProxyBridge, RelaysOnlyToItsOwnTarget) {
  const std::string port = std::to_string(http_.port());
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Each head asks for something other than the one target and must get exactly the 403 reply. Any
  // other name, address, port, or the default port 80 counts as another target.
  const std::pair<const char*, std::string> refused[] = {
      {"CONNECT to another service of this machine", "CONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n"},
      {"CONNECT to another port",
       "CONNECT localhost:" + std::to_string(free_port()) + " HTTP/1.1\r\n\r\n"},
      {"CONNECT to the port under another name", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n"},
      {"absolute form to another host", "GET http://example.com:" + port + "/ HTTP/1.1\r\n\r\n"},
      {"absolute form to the default port", "GET http://localhost/bytes/3 HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, head] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exchange(bridge_->port(), head), forbidden);
  }
  EXPECT_EQ(tunnelled(), 0u);
  // The probe of port 22 must not have reached ss-server as a connection either.
  EXPECT_EQ(ss_server_connects(tmp_.path() / "ss-server.log", 22), 0u);

  // The one allowed target still opens a tunnel in the same way.
  std::string answer =
      exchange(bridge_->port(), "CONNECT localhost:" + port +
                                    " HTTP/1.1\r\n\r\nGET /bytes/5 HTTP/1.1\r\n"
                                    "Host: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK"))
      << answer;
  EXPECT_EQ(tunnelled(), 1u);
}

// The front behind the bridge serves only a client that gives the request's
// login, and then only the request's own host and port: a probe of the same
// host at another port that listens too is refused as well.
TEST_F(ProxyBridge, TheFrontServesOnlyTheLoginAndTheTargetOfItsRequest) {
  // A second origin listens, so a refusal of its port cannot come from nothing listening there.
  LocalHttpServer other;
  other.start();
  const std::uint16_t own = http_.port();
  // Builds raw SOCKS5 bytes for the front: the case's greeting, an optional login from
  // append_login, a request header and the target. They are sent in one write.
  auto probe = [&](const std::vector<std::uint8_t>& greeting,
                   const std::optional<companion::SocksLogin>& login, const std::string& host,
                   std::uint16_t port) {
    std::vector<std::uint8_t> bytes = greeting;
    if (login) companion::socks5::append_login(bytes, *login);
    bytes.insert(bytes.end(), {5, 1, 0});
    companion::TargetAddress target{host, port};
    std::error_code not_ip;
    if (auto ip = asio::ip::make_address(host, not_ip); !not_ip) target.host = ip;
    target.append_to(bytes);
    return exchange(bridge_->front_port(), std::string(bytes.begin(), bytes.end()));
  };
  const std::string no_method("\x05\xff", 2);
  const std::string wrong_login("\x05\x02\x01\x01", 4);
  const std::string not_allowed("\x05\x02\x01\x00\x05\x02\x00\x01\0\0\0\0\0\0", 14);
  const companion::SocksLogin wrong{k_login.user, k_login.password + "0"};
  const struct {
    const char* name;
    std::vector<std::uint8_t> greeting;
    std::optional<companion::SocksLogin> login;
    std::string host;
    std::uint16_t port;
    std::string answer;
  } cases[] = {
      {"no login offered, own target", {5, 1, 0}, std::nullopt, "localhost", own, no_method},
      {"a wrong password, own target", {5, 2, 0, 2}, wrong, "localhost", own, wrong_login},
      {"another user name",
       {5, 1, 2},
       companion::SocksLogin{"x", k_login.password},
       "localhost",
       own,
       wrong_login},
      {"the login, own host at another port",
       {5, 1, 2},
       k_login,
       "localhost",
       other.port(),
       not_allowed},
      {"the login, own port under another name", {5, 1, 2}, k_login, "127.0.0.1", own, not_allowed},
  };
  // Each reply is compared whole, so the front must close right after answering.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.greeting, c.login, c.host, c.port), c.answer);
  }
  EXPECT_EQ(tunnelled(), 0u);
  EXPECT_EQ(ss_server_connects(tmp_.path() / "ss-server.log", other.port()), 0u);
}

// url_target takes the default port from the scheme (https 443, http 80), ignores the scheme's
// case and strips IPv6 brackets. Other schemes, user information, port 0 and text without a scheme
// give no target.
TEST(ProxyBridgeTarget, ReadsTheTargetOfTheRequestsUrl) {
  struct Case {
    const char* url;
    std::optional<http_proxy::Target> target;
  };
  const Case cases[] = {
      {"https://api.example.com/api/zrk/key", http_proxy::Target{"api.example.com", 443}},
      {"HTTP://h?q=1", http_proxy::Target{"h", 80}},
      {"http://127.0.0.1:8080", http_proxy::Target{"127.0.0.1", 8080}},
      {"https://[::1]:8443/x", http_proxy::Target{"::1", 8443}},
      {"ftp://h/", std::nullopt},
      {"http://user@h/", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"h:443", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = http_proxy::url_target(c.url);
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (!target) continue;
    EXPECT_EQ(target->host, c.target->host);
    EXPECT_EQ(target->port, c.target->port);
  }
}

// The one-target rule of the front and the bridge: IP literals (also written
// as names) are compared as addresses, names without case, ports exactly.
TEST(ProxyBridgeTarget, OneDestinationIsTheSameHostAndPort) {
  using companion::TargetAddress;
  const struct {
    TargetAddress a;
    TargetAddress b;
    bool same;
  } cases[] = {
      {{"0:0::1", 443}, {"::1", 443}, true},
      {{asio::ip::make_address("::1"), 443}, {"0:0::1", 443}, true},
      {{"API.example.com", 443}, {"api.example.com", 443}, true},
      {{"api.example.com", 80}, {"api.example.com", 443}, false},
      {{asio::ip::make_address("10.0.0.1"), 80}, {"10.0.0.1", 443}, false},
      {{"127.0.0.1", 443}, {"localhost", 443}, false},
      {{"::ffff:127.0.0.1", 443}, {"127.0.0.1", 443}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.text() + " and " + c.b.text());
    EXPECT_EQ(c.a.same_as(c.b), c.same);
    EXPECT_EQ(c.b.same_as(c.a), c.same);
  }
}

// A tunnel that cannot be reached ends the client's connection: no answer of
// the bridge's own could be taken for the origin's.
TEST(ProxyBridgeFailure, EndsTheConnectionWhenTheTunnelCannotCarryIt) {
  // The front's only server is a closed port, with a 1 s connect timeout, so every request fails
  // quickly at the tunnel.
  LocalHttpServer http;
  serve_bytes(http, blob());
  const std::string url = "http://localhost:" + std::to_string(http.port()) + "/bytes/3";
  ClosedPort refusing;
  BridgeOverFront bridge(ss_uri(refusing.port()), {"localhost", http.port()},
                         std::chrono::seconds(1));
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "CONNECT" : "absolute form");
    Fetch fetched = fetch_via_bridge(url, bridge.port(), tunnel);
    // Either curl error is accepted. What matters is that no body arrives, since a reply from the
    // bridge could pass for the origin's.
    EXPECT_TRUE(fetched.code == CURLE_RECV_ERROR || fetched.code == CURLE_GOT_NOTHING)
        << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.body, "");
  }
}

TEST(ProxyBridgeFailure, WithoutTheFrontConnectGets502AndAbsoluteFormAReset) {
  // No front at all: the bridge's first hop goes to a port with nothing listening.
  BridgeOverFront bridge(std::nullopt, {"localhost", 80}, std::chrono::seconds(1));
  // CONNECT is answered with the bridge's own 502, while an absolute-form request gets its
  // connection closed with no reply.
  EXPECT_EQ(exchange(bridge.port(), "CONNECT localhost:80 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(exchange(bridge.port(), "GET http://localhost/ HTTP/1.1\r\n\r\n"), "");
}

}  // namespace
}  // namespace tenvar::testing
