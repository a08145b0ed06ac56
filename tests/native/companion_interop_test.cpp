// The real proxy-client.exe against Debian's ss-server on loopback, started
// from an INI file written by the application's own writer.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "commands/proxy_config.hpp"
#include "commands/traffic.hpp"
#include "companion_support.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

constexpr std::size_t k_mib = 1024 * 1024;
const char* const k_password = "interop-pass";

const std::string& blob() {
  static const std::string data = [] {
    std::string bytes(64 * k_mib, '\0');
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t v = gen();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
  }();
  return data;
}

class TunnelClient {
 public:
  // Writes proxy_config.ini with the application's writer and starts the program on it.
  static std::optional<TunnelClient> start(commands::Settings settings) {
    std::filesystem::path folder, err_log;
    auto started = start_on_free_port(
        [&](std::uint16_t local_port) -> std::optional<RunningChild> {
          commands::Settings these = settings;
          these.emplace("vpn_mode", "proxy");
          these.emplace("local_port", std::to_string(local_port));
          these.emplace("remote_host", "127.0.0.1");
          these.emplace("connection", "5");
          these.emplace("read", "3");
          these.emplace("level", "DEBUG");
          commands::ProxyManager manager;
          auto written = commands::write_proxy_config({these}, manager);
          if (!written) return std::nullopt;
          std::filesystem::path ini = (*written)["path"].get<std::string>();
          folder = ini.parent_path();
          err_log = folder / "proxy_stderr.log";
          platform::SpawnOptions options;
          options.program = PROXY_CLIENT_PATH;
          options.args = {"-config", ini.string()};
          auto err = platform::create_truncated(err_log);
          if (!err) return std::nullopt;
          options.err = platform::ToFile{std::move(*err)};
          options.in = platform::Input::empty;
          options.job_ready = true;
          auto child = platform::spawn(std::move(options));
          if (!child) return std::nullopt;
          return RunningChild(std::move(*child));
        },
        err_log);  // named by the spawn, read after it
    if (!started) return std::nullopt;
    return TunnelClient{std::move(started->first), folder, started->second};
  }

  [[nodiscard]] bool running() {
    auto status = child.get().try_wait();
    return status && !status->has_value();
  }
  [[nodiscard]] std::string stderr_text() const { return read_file(folder / "proxy_stderr.log"); }

  RunningChild child;
  std::filesystem::path folder;
  std::uint16_t port;
};

class TunnelInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    serve_bytes(http_, blob());
    server_ = start_ss_server(k_password, tmp_.path() / "ss-server.log");
    ASSERT_TRUE(server_.has_value()) << "ss-server did not start";
    ss_port_ = server_->port;
  }

  std::optional<TunnelClient> client(commands::Settings settings = {}) {
    settings.emplace("remote_port", std::to_string(ss_port_));
    settings.emplace("key_auth", k_password);
    return TunnelClient::start(std::move(settings));
  }
  std::string url(const char* host, std::size_t size) const {
    return "http://" + std::string(host) + ":" + std::to_string(http_.port()) + "/bytes/" +
           std::to_string(size);
  }
  std::string server_log() const { return read_file(tmp_.path() / "ss-server.log"); }

  ScopedTmpdir tmp_;
  LocalHttpServer http_;
  std::uint16_t ss_port_ = 0;
  std::optional<SsServer> server_;
};

TEST_F(TunnelInterop, BodiesArriveIntactThroughTheTunnel) {
  auto tunnel = client();
  ASSERT_TRUE(tunnel);
  struct Case {
    const char* host;
    std::size_t size;
  };
  for (const Case& c :
       {Case{"127.0.0.1", k_mib}, Case{"localhost", k_mib}, Case{"127.0.0.1", 64 * k_mib}}) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.size));
    auto fetched = fetch_via_socks(url(c.host, c.size), tunnel->port);
    ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body.size(), c.size);
    EXPECT_EQ(sha256_hex(fetched.body), sha256_hex(std::string_view(blob()).substr(0, c.size)));
  }
  EXPECT_NE(server_log().find("connect to localhost:"), std::string::npos)
      << "names travel to the server unresolved";
}

TEST_F(TunnelInterop, TrafficFileCountsPayloadAndSigtermEndsCleanly) {
  auto tunnel = client();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(commands::get_traffic(), (commands::TrafficStats{0, 0})) << "zeros at start";
  ASSERT_EQ(fetch_via_socks(url("127.0.0.1", k_mib), tunnel->port).code, CURLE_OK);

  // The running program rewrites the file about once a second.
  commands::TrafficStats seen{};
  for (int i = 0; i < 60 && seen.bytes_down < k_mib; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = commands::get_traffic();
  }
  EXPECT_GE(seen.bytes_down, k_mib);

  ASSERT_EQ(::kill(static_cast<pid_t>(tunnel->child.get().pid()), SIGTERM), 0);
  auto status = tunnel->child.get().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto totals = commands::get_traffic();
  // Payload only: the body plus the HTTP request and response headers.
  EXPECT_GE(totals.bytes_down, k_mib);
  EXPECT_LE(totals.bytes_down, k_mib + 1024);
  EXPECT_GT(totals.bytes_up, 0u);
  EXPECT_LE(totals.bytes_up, 1024u);
  EXPECT_FALSE(std::filesystem::exists(tunnel->folder / "zrk_traffic.json.tmp"));
}

TEST_F(TunnelInterop, WrongPasswordFailsThatConnectionAndKeepsServing) {
  auto tunnel = client({{"key_auth", "not-the-password"}, {"bypass", R"(["127.0.0.1"])"}});
  ASSERT_TRUE(tunnel);
  auto refused = fetch_via_socks(url("localhost", 100), tunnel->port, 20'000);
  EXPECT_NE(refused.code, CURLE_OK);
  EXPECT_TRUE(refused.body.empty());

  ASSERT_TRUE(tunnel->running());
  auto direct = fetch_via_socks(url("127.0.0.1", 100), tunnel->port);
  EXPECT_EQ(direct.code, CURLE_OK);
  EXPECT_EQ(direct.body, blob().substr(0, 100));
}

TEST_F(TunnelInterop, BypassedDestinationsAreReachedWithoutTheServer) {
  struct Case {
    commands::Settings settings;
    const char* bypassed;
    const char* tunnelled;
  };
  const Case cases[] = {
      {{{"bypass", R"(["127.0.0.1"])"}}, "127.0.0.1", "localhost"},
      {{{"bypass", R"(["10.0.0.0/8","127.0.0.0/8"])"}}, "127.0.0.1", "localhost"},
      {{{"bypass_domains", R"(["localhost"])"}}, "localhost", "127.0.0.1"},
  };
  server_.reset();  // no server: only the direct road can work
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bypassed);
    auto settings = c.settings;
    settings.emplace("connection", "1");  // the tunnelled fetch gives up soon
    auto tunnel = client(settings);
    ASSERT_TRUE(tunnel);
    auto direct = fetch_via_socks(url(c.bypassed, k_mib), tunnel->port);
    ASSERT_EQ(direct.code, CURLE_OK) << curl_easy_strerror(direct.code);
    EXPECT_EQ(sha256_hex(direct.body), sha256_hex(std::string_view(blob()).substr(0, k_mib)));
    EXPECT_NE(fetch_via_socks(url(c.tunnelled, 10), tunnel->port, 20'000).code, CURLE_OK);
    EXPECT_TRUE(tunnel->running());
  }
}

// Sends `bytes` to the front and reads its answer until it closes (bounded).
std::string exchange(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    while (::poll(&p, 1, 10'000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

TEST_F(TunnelInterop, MalformedSocksClientsAreRefusedAndServingGoesOn) {
  auto tunnel = client();
  ASSERT_TRUE(tunnel);
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      {"HTTP instead of SOCKS", "GET / HTTP/1.1\r\n\r\n", ""},
      {"SOCKS4", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, ""},
      {"no methods", "\x05\x00"s, ""},
      {"only user/password", "\x05\x01\x02"s, "\x05\xff"s},
      {"greeting cut short", "\x05\x03\x00"s, ""},
      {"BIND", "\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s,
       "\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"address type 9", "\x05\x01\x00\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50"s,
       "\x05\x00\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"request cut short",
       "\x05\x01\x00\x05\x01\x00\x03\x20"
       "abc"s,
       "\x05\x00"s},
      {"noise", std::string(2000, '\xAB'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(tunnel->port, c.bytes), c.answer);
    ASSERT_TRUE(tunnel->running());
  }
  auto fetched = fetch_via_socks(url("127.0.0.1", 1000), tunnel->port);
  EXPECT_EQ(fetched.code, CURLE_OK);
  EXPECT_EQ(fetched.body, blob().substr(0, 1000));
}

// libcurl serves only -zrkapi (loaded there on first use): a tunnel run that
// mapped it would pay its start-up for nothing.
// Each shared library costs the start its loading and symbol bindings: the
// HTTP library belongs to the -zrkapi road, the others are linked in.
TEST_F(TunnelInterop, ATunnelRunMapsOnlyTheLibrariesItLoadsOnPurpose) {
  auto tunnel = client();
  ASSERT_TRUE(tunnel);
  ASSERT_EQ(fetch_via_socks(url("127.0.0.1", 1000), tunnel->port).code, CURLE_OK);
  std::string maps = read_file("/proc/" + std::to_string(tunnel->child.get().pid()) + "/maps");
  ASSERT_NE(maps.find("proxy-client.exe"), std::string::npos) << "the maps were read";
  // A sanitizer's runtime (the test build under scripts/test) brings the
  // shared C++ runtime along.
  const bool sanitized = maps.find("libasan") != std::string::npos ||
                         maps.find("libubsan") != std::string::npos ||
                         maps.find("libtsan") != std::string::npos;
  for (std::string_view library : {"libcurl", "libstdc++", "libspdlog", "libfmt", "libcrypto.so"}) {
    if (sanitized && library == "libstdc++") continue;
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
}

// A TCP server on a free loopback port that hands each connection, one after
// the other, to `serve` and then closes it; `serve` returns soon after `stop`
// turns true.
class LoopbackServer {
 public:
  using Serve = std::function<void(int conn, const std::atomic<bool>& stop)>;
  explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      while (!stop_ && ::poll(&p, 1, 100) >= 0) {
        if (!(p.revents & POLLIN)) continue;
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) continue;
        serve_(conn, stop_);
        ::close(conn);
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  Serve serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An origin that speaks first ("hello\n") and then echoes until the client
// ends, one connection after the other.
class BannerEchoServer : public LoopbackServer {
 public:
  BannerEchoServer()
      : LoopbackServer([](int conn, const std::atomic<bool>& stop) {
          (void)::send(conn, "hello\n", 6, MSG_NOSIGNAL);
          char buf[16384];
          pollfd in{conn, POLLIN, 0};
          while (!stop && ::poll(&in, 1, 10'000) == 1) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0 || ::send(conn, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
        }) {}
};

// Reads until `n` bytes came, the peer closed, or ten quiet seconds passed.
std::string read_n(int fd, std::size_t n) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  char buf[16384];
  while (got.size() < n && ::poll(&p, 1, 10'000) == 1) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

void send_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// A connection to the SOCKS5 front on 127.0.0.1:`front` whose CONNECT
// `request` was granted, or -1.
int socks_connected(std::uint16_t front, const std::string& request) {
  using namespace std::string_literals;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(front);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  send_all(fd, "\x05\x01\x00"s);
  if (read_n(fd, 2) != "\x05\x00"s) {
    ::close(fd);
    return -1;
  }
  send_all(fd, request);
  if (read_n(fd, 10) != "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The reply is sent before the tunnel is up and the client's first bytes
// travel with the address: a server that speaks first, a client that sends
// everything at once and a first write larger than one read must all work.
TEST_F(TunnelInterop, ServerFirstPipelinedAndLargeFirstWritesAllArrive) {
  BannerEchoServer origin;
  auto tunnel = client();
  ASSERT_TRUE(tunnel);
  using namespace std::string_literals;
  const std::string port{static_cast<char>(origin.port() >> 8),
                         static_cast<char>(origin.port() & 0xFF)};
  const std::string greeting = "\x05\x01\x00"s;
  const std::string by_ip = "\x05\x01\x00\x01\x7f\x00\x00\x01"s + port;
  const std::string by_name = "\x05\x01\x00\x03\x09localhost"s + port;
  const std::string chosen = "\x05\x00"s;
  const std::string granted = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
  struct Case {
    const char* name;
    bool pipelined;
    std::string request;
    std::size_t first_write;
  };
  const Case cases[] = {
      {"server speaks first", false, by_ip, 0},
      {"greeting, request and data in one write", true, by_ip, 1000},
      {"a name, then a first write larger than one read", false, by_name, 300'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload = blob().substr(7, c.first_write);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(tunnel->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::thread sender;
    if (c.pipelined) {
      send_all(fd, greeting + c.request + payload);
      EXPECT_EQ(read_n(fd, 12), chosen + granted);
    } else {
      send_all(fd, greeting);
      EXPECT_EQ(read_n(fd, 2), chosen);
      send_all(fd, c.request);
      EXPECT_EQ(read_n(fd, 10), granted);
      if (c.first_write == 0) {
        EXPECT_EQ(read_n(fd, 6), "hello\n") << "nothing sent yet";
      }
      // A thread of its own: the echo must not wait for the whole write.
      sender = std::thread([fd, &payload] { send_all(fd, payload); });
    }
    if (c.first_write != 0) {
      EXPECT_EQ(read_n(fd, 6), "hello\n");
    }
    std::string echoed = read_n(fd, payload.size());
    if (sender.joinable()) sender.join();
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload);
    send_all(fd, "bye");
    EXPECT_EQ(read_n(fd, 3), "bye");
    ::close(fd);
    ASSERT_TRUE(tunnel->running());
  }
}

// A client's half-close reaches the far end on both roads. ss-server ends the
// whole connection there (it relays no half-closed stream), so only the
// direct road brings the rest of the answer; on both the client sees the end.
TEST_F(TunnelInterop, AClientsHalfCloseReachesTheFarEnd) {
  BannerEchoServer origin;
  using namespace std::string_literals;
  const std::string request = "\x05\x01\x00\x01\x7f\x00\x00\x01"s +
                              static_cast<char>(origin.port() >> 8) +
                              static_cast<char>(origin.port() & 0xFF);
  struct Case {
    const char* name;
    commands::Settings settings;
    bool whole_answer;
  };
  // An idle limit far beyond the waits below, so that only the half-close can end it.
  const Case cases[] = {{"through the tunnel", {{"read", "600"}}, false},
                        {"bypassed", {{"read", "600"}, {"bypass", R"(["127.0.0.1"])"}}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = client(c.settings);
    ASSERT_TRUE(tunnel);
    const int fd = socks_connected(tunnel->port, request);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_n(fd, 6), "hello\n");
    // More than one chunk, less than the socket buffers hold unread.
    const std::string payload = blob().substr(3, 40'000);
    send_all(fd, payload);
    ::shutdown(fd, SHUT_WR);
    std::string echoed = read_n(fd, payload.size());
    if (c.whole_answer) {
      EXPECT_TRUE(echoed == payload) << echoed.size() << " of " << payload.size() << " bytes";
    } else {
      EXPECT_TRUE(payload.starts_with(echoed)) << "what came back is the payload's start";
    }
    // The far end closes only once it read the end of the client's stream;
    // the origin itself would give up only after ten quiet seconds.
    char byte = 0;
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5'000), 1) << "the end never reached the far end";
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "nothing after the echo";
    ::close(fd);
    EXPECT_TRUE(tunnel->running());
  }
}

// Each direction is counted as its own: an origin that takes `up` bytes and
// only then answers with a different number, through the tunnel, gives totals
// of exactly those payloads in the traffic file the program leaves at its end.
TEST_F(TunnelInterop, TrafficTotalsCountEachDirectionExactly) {
  // Both well beyond one read, so most of each travels after the first bytes.
  const std::size_t up = 3 * k_mib + 123;
  const std::size_t down = k_mib + 45;
  LoopbackServer origin([&](int conn, const std::atomic<bool>&) {
    if (read_n(conn, up).size() == up) send_all(conn, blob().substr(0, down));
  });
  auto tunnel = client();
  ASSERT_TRUE(tunnel);
  using namespace std::string_literals;
  const int fd = socks_connected(tunnel->port, "\x05\x01\x00\x01\x7f\x00\x00\x01"s +
                                                   static_cast<char>(origin.port() >> 8) +
                                                   static_cast<char>(origin.port() & 0xFF));
  ASSERT_GE(fd, 0);
  send_all(fd, blob().substr(7, up));
  EXPECT_EQ(read_n(fd, down).size(), down);
  // The origin closes once it answered: the end of the stream came through too.
  char byte = 0;
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);

  ASSERT_EQ(::kill(static_cast<pid_t>(tunnel->child.get().pid()), SIGTERM), 0);
  auto status = tunnel->child.get().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto totals = commands::get_traffic();
  EXPECT_EQ(totals.bytes_up, up);
  EXPECT_EQ(totals.bytes_down, down);
}

// A tunnel "server" that answers every connection with the given bytes and closes.
class ForgingServer : public LoopbackServer {
 public:
  explicit ForgingServer(std::string reply)
      : LoopbackServer([reply = std::move(reply)](int conn, const std::atomic<bool>&) {
          char buf[4096];
          pollfd in{conn, POLLIN, 0};
          if (::poll(&in, 1, 2000) == 1) (void)::recv(conn, buf, sizeof buf, 0);
          (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        }) {}
};

TEST_F(TunnelInterop, ForgedOrTruncatedTunnelStreamsFailOnlyTheirConnection) {
  std::mt19937 gen(3);
  std::string noise(300, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  const std::pair<const char*, std::string> cases[] = {
      {"random bytes", noise},
      {"salt only, then close", noise.substr(0, 32)},
      {"salt and a cut length chunk", noise.substr(0, 40)},
      {"nothing at all", ""},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    ForgingServer forger(reply);
    auto tunnel = TunnelClient::start({{"remote_port", std::to_string(forger.port())},
                                       {"key_auth", k_password},
                                       {"bypass", R"(["127.0.0.1"])"}});
    ASSERT_TRUE(tunnel);
    auto forged = fetch_via_socks(url("localhost", 100), tunnel->port, 20'000);
    EXPECT_NE(forged.code, CURLE_OK);
    EXPECT_TRUE(forged.body.empty());
    ASSERT_TRUE(tunnel->running());
    EXPECT_EQ(fetch_via_socks(url("127.0.0.1", 100), tunnel->port).body, blob().substr(0, 100));
  }
}

// What a SOCKS client sees after the tunnel stream breaks: 0 for a clean
// end, the errno otherwise (after a successful CONNECT reply).
int end_seen_by_socks_client(std::uint16_t front) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(front);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const unsigned char greeting[] = {5, 1, 0};
  const unsigned char request[] = {5,   1,   0,   3,   9,   'l', 'o', 'c',
                                   'a', 'l', 'h', 'o', 's', 't', 0,   80};
  unsigned char reply[64];
  int result = -1;
  if (::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) == 3 &&
      ::recv(fd, reply, 2, MSG_WAITALL) == 2 &&
      ::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
      ::recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0) {
    (void)::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
    for (;;) {
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n > 0) continue;
      result = n == 0 ? 0 : errno;
      break;
    }
  }
  ::close(fd);
  return result;
}

// A tunnel stream that fails its check, or ends inside a chunk, is an error
// the SOCKS client must see as one (a reset), never as a clean end of data.
TEST_F(TunnelInterop, ABrokenTunnelStreamResetsTheSocksClientsConnection) {
  std::mt19937 gen(5);
  std::string noise(300, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  const struct {
    const char* name;
    std::string reply;
    int seen;
  } cases[] = {{"forged chunk", noise, ECONNRESET},
               {"cut inside a chunk", noise.substr(0, 40), ECONNRESET},
               {"server closes with nothing sent", "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgingServer forger(c.reply);
    auto tunnel = TunnelClient::start(
        {{"remote_port", std::to_string(forger.port())}, {"key_auth", k_password}});
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(end_seen_by_socks_client(tunnel->port), c.seen) << tunnel->stderr_text();
  }
}

}  // namespace
}  // namespace tenvar::testing
