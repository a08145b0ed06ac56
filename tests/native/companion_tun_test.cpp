// proxy-client.exe in [vpn] mode = vpn, as root, in network namespaces of the
// test's own: the real program against Debian's ss-server, traffic sent by
// the kernel into the TUN device.

#include <gtest/gtest.h>

#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "companion_tun_lab.hpp"
#include "support/repl_child.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t k_mib = 1024 * 1024;

const std::set<std::string> k_server_side = {"198.18.0.2", "198.18.1.1", "198.18.2.1", "198.18.3.1",
                                             "198.18.4.1"};

std::string marked_lines(const std::string& routes) {
  std::istringstream in(routes);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("proto 176") != std::string::npos) out += line + "\n";
  return out;
}

// Lines that begin with `what`.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.starts_with(what) ? 1 : 0;
  return n;
}

// A ClientHello naming `sni` to host:8443; the listener closes at once.
void tls_hello(const std::string& host, const std::string& sni) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(k_lab_tls_port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(sni.c_str()));
    (void)SSL_connect(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ::close(fd);
}

// Raw IPv4 packets from the client namespace into the device's routes.
class RawSender {
 public:
  RawSender() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~RawSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // The kernel fills in the total length and the header checksum; TCP
  // segments get a right checksum, so that the stack looks past it.
  void send(std::uint32_t src, std::uint8_t protocol, std::uint16_t fragment,
            const std::vector<std::uint8_t>& options, std::vector<std::uint8_t> payload) {
    if (protocol == 6 && payload.size() >= 18) {
      std::uint32_t sum = (src >> 16) + (src & 0xFFFF) + 0xC612 + 0x0101 + 6 +
                          static_cast<std::uint32_t>(payload.size());
      payload[16] = payload[17] = 0;
      for (std::size_t i = 0; i < payload.size(); i += 2)
        sum += (std::uint32_t{payload[i]} << 8) |
               (i + 1 < payload.size() ? payload[i + 1] : std::uint32_t{0});
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      payload[16] = static_cast<std::uint8_t>(~sum >> 8);
      payload[17] = static_cast<std::uint8_t>(~sum);
    }
    std::vector<std::uint8_t> p(20, 0);
    p[0] = static_cast<std::uint8_t>(0x40 | (5 + options.size() / 4));
    p[6] = static_cast<std::uint8_t>(fragment >> 8);
    p[7] = static_cast<std::uint8_t>(fragment);
    p[8] = 64;
    p[9] = protocol;
    std::uint32_t s = htonl(src), d = htonl(0xC6120101);  // 198.18.1.1
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    p.insert(p.end(), options.begin(), options.end());
    p.insert(p.end(), payload.begin(), payload.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = d;
    ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

std::vector<std::uint8_t> tcp_segment(std::uint16_t src_port, std::uint8_t offset_words,
                                      std::uint8_t flags, std::size_t size = 20) {
  std::vector<std::uint8_t> t(size, 0);
  if (size >= 14) {
    t[0] = static_cast<std::uint8_t>(src_port >> 8);
    t[1] = static_cast<std::uint8_t>(src_port);
    t[3] = 80;
    t[7] = 1;
    t[12] = static_cast<std::uint8_t>(offset_words << 4);
    t[13] = flags;
  }
  if (size >= 16) t[14] = 0xFF;  // window
  return t;
}

std::vector<std::uint8_t> udp_datagram(std::uint16_t dst_port, std::uint16_t length_field,
                                       std::size_t data_size) {
  std::vector<std::uint8_t> u(8 + data_size, 0x5A);
  u[0] = 0x30;
  u[1] = 0x39;
  u[2] = static_cast<std::uint8_t>(dst_port >> 8);
  u[3] = static_cast<std::uint8_t>(dst_port);
  u[4] = static_cast<std::uint8_t>(length_field >> 8);
  u[5] = static_cast<std::uint8_t>(length_field);
  u[6] = u[7] = 0;  // no checksum
  return u;
}

std::size_t rss_kib(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// Connects from `src_port` to host:port, reads until the origin closes, then
// closes its own side and waits until the kernel has let the socket go, so
// that the port can be bound again. What went wrong, or "closed by the origin".
std::string connect_from_port_until_closed(std::uint16_t src_port, const std::string& host,
                                           std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(src_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  std::string outcome;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    outcome = std::string("bind: ") + std::strerror(errno);
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS) {
    outcome = std::string("connect: ") + std::strerror(errno);
  } else {
    // An answered SYN connects at once; an unanswered one is sent again
    // after 1, 3 and 7 s. A TIME-WAIT in the way lasts 2 MSL (120 s).
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, 10'000) != 1) {
      outcome = "connect did not complete within 10 s";
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      outcome = std::string("connect: ") + std::strerror(error);
    } else {
      char byte = 0;
      p = {fd, POLLIN, 0};
      ssize_t n = ::poll(&p, 1, 30'000) == 1 ? ::recv(fd, &byte, 1, 0) : -1;
      outcome = n == 0 ? "closed by the origin" : "no close from the origin";
    }
  }
  ::shutdown(fd, SHUT_WR);
  tcp_info info{};
  socklen_t len = sizeof info;
  for (int i = 0; i < 500; ++i) {
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return outcome;
}

// What every case needs: the lab, the origin, the DNS stub and ss-server.
class CompanionTun : public ::testing::Test {
 protected:
  void SetUp() override {
    // No namespaces, no test: reported as a failure, never as a pass.
    ASSERT_TRUE(lab_.ready()) << lab_.error();
    ASSERT_TRUE(origin_.start(lab_.server())) << "origin cannot listen in the server namespace";
    dns_.start(lab_.server(), serve_dns_stub);
    tls_.start(lab_.server(), [this](std::atomic<bool>& stop) {
      serve_tls_listener(stop, tls_mutex_, tls_peers_);
    });
    ss_ = lab_.start_ss_server(tmp_.path() / "ss-server.log");
    ASSERT_TRUE(ss_) << "ss-server did not start in the server namespace";
    routes_before_ = lab_.client_routes();
    links_before_ = lab_.client_links();
  }
  void TearDown() override {
    tls_.stop();
    dns_.stop();
  }

  std::optional<RunningChild> start(const commands::Settings& settings, const char* folder) {
    auto ini = write_lab_ini(tmp_.path() / folder, settings);
    err_log_ = tmp_.path() / folder / "proxy_stderr.log";
    return lab_.start_client(ini, err_log_);
  }
  std::string client_log() { return read_file(err_log_); }

  // A TUN device "tvfd0" made by the test in the client namespace and handed
  // to the client as tun_fd, started behind `wrapper`.
  struct OnOwnDevice {
    int fd = -1;
    pid_t pid = -1;
  };
  OnOwnDevice start_on_own_device(const char* folder_name, commands::Settings settings,
                                  std::vector<std::string> argv) {
    auto folder = tmp_.path() / folder_name;
    err_log_ = folder / "proxy_stderr.log";
    fs::create_directories(folder);
    return in_netns(lab_.client(), [&] {
      OnOwnDevice made;
      made.fd = ::open("/dev/net/tun", O_RDWR);
      ifreq request{};
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strcpy(request.ifr_name, "tvfd0");
      if (made.fd < 0 || ::ioctl(made.fd, TUNSETIFF, &request) != 0) return made;
      settings.emplace("tun_fd", std::to_string(made.fd));
      settings.emplace("tun_name", "unused");
      auto ini = write_lab_ini(folder, settings);
      fs::permissions(folder, fs::perms::all);
      argv.insert(argv.end(), {"-config", ini.string()});
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      int log = ::open(err_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      made.pid = ::fork();
      if (made.pid == 0) {
        ::dup2(log, 2);
        ::execv(raw[0], raw.data());
        ::_exit(127);
      }
      ::close(log);
      return made;
    });
  }
  static int end_with_sigterm(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool routes_restored() {
    return lab_.wait_routes([this](const std::string& r) { return r == routes_before_; });
  }
  Fetched fetch(const std::string& url) {
    return in_netns(lab_.client(), [&] { return fetch_plain(url); });
  }
  std::string peer_seen(const std::string& host) {
    auto got = fetch(lab_url(host, "/peer"));
    return got.code == CURLE_OK ? got.body : "fetch failed: " + std::to_string(got.code);
  }

  ScopedTmpdir tmp_;
  TunLab lab_;
  LabOrigin origin_{64 * k_mib};
  NsThread dns_, tls_;
  std::mutex tls_mutex_;
  std::vector<std::string> tls_peers_;
  std::optional<RunningChild> ss_;
  std::string routes_before_, links_before_;
  fs::path err_log_;
};

TEST_F(CompanionTun, CarriesTcpAndDnsThroughTheDeviceAndBypassesDirectly) {
  auto client = start({{"bypass", R"(["198.18.2.0/24"])"},
                       {"bypass_domains", R"(["direct.test"])"},
                       {"dns_snoop", "true"},
                       {"sni_bypass", "true"}},
                      "run");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  std::string routes = lab_.client_routes();
  EXPECT_NE(routes.find("198.18.0.2 dev c0 proto 176"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.18.2.0/24 via 198.18.0.2 dev c0 proto 176"), std::string::npos)
      << routes;

  // 64 MiB through the device arrive intact, fetched by the tunnel server.
  const std::string path = "/bytes/" + std::to_string(64 * k_mib);
  auto big = fetch(lab_url("198.18.1.1", path));
  ASSERT_EQ(big.code, CURLE_OK) << curl_easy_strerror(big.code) << "\n" << client_log();
  EXPECT_EQ(big.body.size(), 64 * k_mib);
  EXPECT_EQ(sha256_hex(big.body), sha256_hex(origin_.blob()));
  EXPECT_TRUE(k_server_side.contains(origin_.peer_of(path))) << origin_.peer_of(path);

  // DNS through the device: the stub answers with the address it was asked from.
  auto relayed = in_netns(lab_.client(), [] { return dns_query("198.18.1.1", "peer.test"); });
  ASSERT_TRUE(relayed) << client_log();
  EXPECT_TRUE(k_server_side.contains(*relayed)) << *relayed;

  // A bypassed range is reached from the client's own address.
  EXPECT_EQ(peer_seen("198.18.2.1"), "198.18.0.1");

  // Domain bypass: tunnelled until a DNS answer through the device names it.
  EXPECT_TRUE(k_server_side.contains(peer_seen("198.18.3.1")));
  auto named = in_netns(lab_.client(), [] { return dns_query("198.18.1.1", "www.direct.test"); });
  ASSERT_EQ(named, std::optional<std::string>("198.18.3.1"));
  EXPECT_EQ(peer_seen("198.18.3.1"), "198.18.0.1");

  // SNI bypass: the same address, directly only for a bypassed server name.
  in_netns(lab_.client(), [] {
    tls_hello("198.18.4.1", "other.test");
    tls_hello("198.18.4.1", "tls.direct.test");
    return 0;
  });
  {
    std::lock_guard lock(tls_mutex_);
    ASSERT_EQ(tls_peers_.size(), 2u) << client_log();
    EXPECT_TRUE(k_server_side.contains(tls_peers_[0])) << tls_peers_[0];
    EXPECT_EQ(tls_peers_[1], "198.18.0.1");
  }

  // SIGTERM: a clean end, every route as it was, the device gone.
  ASSERT_EQ(::kill(static_cast<pid_t>(client->get().pid()), SIGTERM), 0);
  auto status = client->get().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << client_log();
  EXPECT_TRUE(routes_restored()) << lab_.client_routes() << "\nbefore:\n" << routes_before_;
  EXPECT_EQ(lab_.client_links(), links_before_);
}

// Upload: the kernel hands the device TCP segments larger than its MTU with
// their checksums left open; they arrive whole and in order.
TEST_F(CompanionTun, CarriesALargeUploadThroughTheDevice) {
  constexpr std::uint16_t sink_port = 9001;
  NsThread sink;
  sink.start(lab_.server(), [](std::atomic<bool>& stop) { serve_digest_sink(stop, sink_port); });
  auto client = start({}, "upload");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  const std::string body = origin_.blob().substr(0, 16 * k_mib);
  auto answer =
      in_netns(lab_.client(), [&] { return send_for_answer("198.18.1.1", sink_port, body); });
  EXPECT_EQ(answer, sha256_hex(body)) << client_log();
  sink.stop();
}

// Segments from the device leave their checksums to the kernel. Forwarded to
// a third namespace through a link that does not offload checksums, the
// kernel finishes them in software and the receiver checks them: a wrong
// partial sum loses the download there (a local receiver trusts it).
TEST_F(CompanionTun, CarriesADownloadForwardedToAnotherNamespaceWithRightChecksums) {
  LabNetns app(unique_lab_name("a"));
  ASSERT_TRUE(app.ok()) << app.error();
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "a1", "netns", lab_.client(), "type", "veth", "peer", "name", "a0", "netns",
       app.name()},
      {"-n", lab_.client(), "addr", "add", "198.18.5.1/30", "dev", "a1"},
      {"-n", lab_.client(), "link", "set", "a1", "up"},
      {"-n", app.name(), "link", "set", "lo", "up"},
      {"-n", app.name(), "addr", "add", "198.18.5.2/30", "dev", "a0"},
      {"-n", app.name(), "link", "set", "a0", "up"},
      {"-n", app.name(), "route", "add", "default", "via", "198.18.5.1"},
      {"netns", "exec", lab_.client(), "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
  };
  for (const auto& step : steps) {
    auto run = ip(step);
    ASSERT_EQ(run.status, 0) << step[0] << " " << step[1] << " " << step[2] << ": " << run.err;
  }
  bool no_offload = in_netns(lab_.client(), [] {
    ethtool_value off{ETHTOOL_STXCSUM, 0};
    ifreq request{};
    std::strcpy(request.ifr_name, "a1");
    request.ifr_data = reinterpret_cast<char*>(&off);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::ioctl(fd, SIOCETHTOOL, &request) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  });
  ASSERT_TRUE(no_offload) << "cannot turn off checksum offload on a1";
  auto client = start({}, "forwarded");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  // Small answers go out as single segments, large ones as TSO frames too.
  for (std::size_t size : {std::size_t{100}, 16 * k_mib}) {
    const std::string path = "/bytes/" + std::to_string(size);
    auto got = in_netns(app.name(), [&] { return fetch_plain(lab_url("198.18.1.1", path)); });
    ASSERT_EQ(got.code, CURLE_OK) << size << " bytes: " << curl_easy_strerror(got.code) << "\n"
                                  << client_log();
    EXPECT_EQ(sha256_hex(got.body), sha256_hex(origin_.blob().substr(0, size))) << size;
  }
  EXPECT_TRUE(k_server_side.contains(origin_.peer_of("/bytes/100")))
      << origin_.peer_of("/bytes/100");
  ASSERT_EQ(::kill(static_cast<pid_t>(client->get().pid()), SIGTERM), 0);
  auto status = client->get().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << client_log();
}

// A program that shuts down its sending side still gets the whole answer:
// the end of its stream goes on to the server, and the answer comes back
// until the server ends its side. Directly only: the tunnel server ends
// both directions at the first end it reads.
TEST_F(CompanionTun, CarriesAHalfCloseThroughTheDevice) {
  constexpr std::uint16_t sink_port = 9002;
  NsThread sink;
  sink.start(lab_.server(),
             [](std::atomic<bool>& stop) { serve_digest_until_eof(stop, sink_port); });
  auto client =
      start({{"bypass_domains", R"(["direct.test"])"}, {"dns_snoop", "true"}}, "half-close");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  // Learned from the answer: the device then takes 198.18.3.1 directly.
  auto named = in_netns(lab_.client(), [] { return dns_query("198.18.1.1", "www.direct.test"); });
  ASSERT_EQ(named, std::optional<std::string>("198.18.3.1"));
  ASSERT_EQ(peer_seen("198.18.3.1"), "198.18.0.1");
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, 8 * k_mib}) {
    const std::string body = origin_.blob().substr(0, size);
    auto answer = in_netns(lab_.client(),
                           [&] { return send_shut_for_answer("198.18.3.1", sink_port, body); });
    EXPECT_EQ(answer.size(), 64 + size) << client_log();
    EXPECT_TRUE(answer == sha256_hex(body) + body) << size << " bytes";
  }
  sink.stop();
}

// The origin closes first, so the device's stack keeps each connection in
// TIME-WAIT; a client that binds the same source port again (as busy
// clients' port choice does) still connects at once, every time.
TEST_F(CompanionTun, ASourcePortReusedRightAfterACloseConnectsAtOnce) {
  auto client = start({}, "port-reuse");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  constexpr int k_rounds = 3;
  auto outcomes = in_netns(lab_.client(), [] {
    std::vector<std::string> out;
    for (int i = 0; i < k_rounds; ++i)
      out.push_back(connect_from_port_until_closed(45001, "198.18.1.1", k_lab_tls_port));
    return out;
  });
  for (int i = 0; i < k_rounds; ++i)
    EXPECT_EQ(outcomes[i], "closed by the origin") << "round " << i << "\n" << client_log();
  {
    std::lock_guard lock(tls_mutex_);
    EXPECT_EQ(tls_peers_.size(), static_cast<std::size_t>(k_rounds));
  }
  ::kill(static_cast<pid_t>(client->get().pid()), SIGTERM);
  auto ended = client->get().wait();
  EXPECT_TRUE(ended && *ended == 0);
}

// The peer's advertised window, which glibc's copy of struct tcp_info ends
// before: its offset in the kernel's.
std::uint32_t peer_window(int fd) {
  constexpr std::size_t k_snd_wnd_at = 228;
  std::array<std::uint8_t, 512> info{};
  socklen_t len = info.size();
  std::uint32_t wnd = 0;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info.data(), &len) == 0 && len >= k_snd_wnd_at + 4)
    std::memcpy(&wnd, info.data() + k_snd_wnd_at, 4);
  return wnd;
}

// Waits (at most 30 s) until `done`.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A connection the stack holds in TIME-WAIT while its relay still has bytes
// to write upstream (the origin ended its side at once and reads nothing
// yet); then the stack fills up with TIME-WAIT ones to its limit and the
// oldest make room. The relay must hear that its connection went: written
// out later, it must not reach for it. Freed memory is filled, so that a
// reach for it shows.
TEST_F(CompanionTun, ARelayOutlivingItsTimeWaitDroppedAtTheLimitLeavesItAlone) {
  constexpr std::uint16_t held_port = 9003, quick_port = 9004;
  std::atomic<bool> release{false}, drained{false};
  NsThread held, quick;
  held.start(lab_.server(), [&](std::atomic<bool>& stop) {
    int c = accept_one_half_closed(stop, held_port);
    if (c >= 0) {
      while (!stop && !release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      timeval wait{30, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char chunk[65536];
      while (::recv(c, chunk, sizeof chunk, 0) > 0) {
      }
      drained = true;
      ::close(c);
    }
  });
  quick.start(lab_.server(), [](std::atomic<bool>& stop) {
    serve_tcp_connections(stop, quick_port, [](int, const sockaddr_in&) {});
  });
  auto ini = write_lab_ini(tmp_.path() / "time-wait-limit",
                           {{"bypass_domains", R"(["direct.test"])"}, {"dns_snoop", "true"}});
  err_log_ = tmp_.path() / "time-wait-limit" / "proxy_stderr.log";
  auto client = lab_.start_client(ini, err_log_, filling_freed_memory());
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  // Learned from the answer: the device then takes 198.18.3.1 directly.
  auto named = in_netns(lab_.client(), [] { return dns_query("198.18.1.1", "www.direct.test"); });
  ASSERT_EQ(named, std::optional<std::string>("198.18.3.1"));

  constexpr std::size_t k_fill = 4096 + 512;  // past the stack's limit
  auto outcome = in_netns(lab_.client(), [&]() -> std::string {
    int fd = connect_bounded("198.18.3.1", held_port);
    if (fd < 0) return "no connection to the held origin";
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) != 0) return "no end from the held origin";
    // Sent until the relay holds bytes it cannot write, seen in the window
    // the stack advertises: what stays there stays until the origin reads.
    const std::string chunk(8192, 'x');
    std::size_t sent = 0;
    for (;;) {
      if (!send_whole(fd, chunk)) return "send failed";
      sent += chunk.size();
      int queued = 1;
      if (!wait_for([&] { return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0; }))
        return "the stack took no more";
      if (peer_window(fd) < 32768) break;
      if (sent > 64 * k_mib) return "the relay never held back";
    }
    ::shutdown(fd, SHUT_WR);
    tcp_info info{};
    socklen_t len = sizeof info;
    if (!wait_for([&] {
          return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                 info.tcpi_state == TCP_CLOSE;
        }))
      return "the stack did not take the end";
    ::close(fd);
    // The origin closes at once, so the stack keeps each in TIME-WAIT.
    std::size_t made = 0;
    for (std::size_t i = 0; i < k_fill; ++i) {
      int c = connect_bounded("198.18.3.1", quick_port);
      if (c < 0) continue;
      while (::recv(c, &byte, 1, 0) > 0) {
      }
      ::close(c);
      ++made;
    }
    return made == k_fill ? "" : std::to_string(k_fill - made) + " connections failed";
  });
  EXPECT_EQ(outcome, "") << client_log().substr(0, 4000);
  release = true;
  EXPECT_TRUE(wait_for([&] { return drained.load(); }));
  held.stop();
  // Still serving, and a clean end.
  EXPECT_EQ(peer_seen("198.18.3.1"), "198.18.0.1") << client_log().substr(0, 4000);
  ::kill(static_cast<pid_t>(client->get().pid()), SIGTERM);
  auto ended = client->get().wait();
  EXPECT_TRUE(ended && *ended == 0) << client_log().substr(0, 4000);
  quick.stop();
}

// With the tunnel server's port closed, the device's waiting connections
// retry every 200 ms until the connect timeout; the log gets at most a line
// a second for each cause, counting the rest.
TEST_F(CompanionTun, ARefusingServerIsLoggedOnceASecondPerCause) {
  auto client =
      start({{"remote_port", std::to_string(k_lab_ss_port + 1)}, {"connection", "3"}}, "refused");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  const auto since = std::chrono::steady_clock::now();
  auto still_open = in_netns(lab_.client(), [] {
    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) waiting.push_back(connect_bounded("198.18.1.1", k_lab_http_port));
    // Each is reset once its connect timeout has run out.
    std::size_t left = wait_all_ended(waiting, std::chrono::seconds(60));
    for (int fd : waiting)
      if (fd >= 0) ::close(fd);
    return std::count(waiting.begin(), waiting.end(), -1) == 0 ? left : waiting.size();
  });
  EXPECT_EQ(still_open, 0u) << client_log();
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
  const std::string log = client_log();
  const auto bound = static_cast<std::size_t>(seconds) + 1;
  const std::string refused = "198.18.0.2:" + std::to_string(k_lab_ss_port + 1) + " not reachable";
  EXPECT_GE(lines_with(log, refused), 1u) << log.substr(0, 4000);
  EXPECT_LE(lines_with(log, refused), bound) << log.substr(0, 4000);
  EXPECT_GE(lines_with(log, "more such failure"), 1u) << log.substr(0, 4000);
  ::kill(static_cast<pid_t>(client->get().pid()), SIGTERM);
  auto ended = client->get().wait();
  EXPECT_TRUE(ended && *ended == 0);
}

TEST_F(CompanionTun, MalformedPacketsAndASynFloodNeitherCrashNorGrowIt) {
  auto client = start({}, "hostile");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  auto pid = static_cast<pid_t>(client->get().pid());
  const std::uint32_t tun_addr = 0xAC130001;  // 172.19.0.1
  struct Case {
    const char* name;
    std::uint8_t protocol;
    std::uint16_t fragment;
    std::vector<std::uint8_t> options;
    std::vector<std::uint8_t> payload;
  };
  const std::vector<std::uint8_t> full_options(40, 1);  // 40 no-op options
  const Case cases[] = {
      {"TCP header cut short", 6, 0, {}, tcp_segment(1000, 5, 0x02, 10)},
      {"TCP data offset past the end", 6, 0, {}, tcp_segment(1001, 15, 0x02)},
      {"TCP data offset inside the fixed header", 6, 0, {}, tcp_segment(1002, 2, 0x02)},
      {"TCP with every flag", 6, 0, {}, tcp_segment(1003, 5, 0x3F)},
      {"TCP ACK for no connection", 6, 0, {}, tcp_segment(1004, 5, 0x10, 60)},
      {"TCP SYN behind full IP options", 6, 0, full_options, tcp_segment(1005, 5, 0x02)},
      {"UDP length beyond the datagram", 17, 0, {}, udp_datagram(53, 4000, 20)},
      {"UDP length below its header", 17, 0, {}, udp_datagram(53, 4, 20)},
      {"UDP junk to port 53", 17, 0, {}, udp_datagram(53, 8 + 300, 300)},
      {"UDP first fragment", 17, 0x2000, {}, udp_datagram(53, 8 + 3000, 1000)},
      {"UDP later fragment", 17, 0x0010, {}, std::vector<std::uint8_t>(100, 7)},
      {"ICMP echo", 1, 0, {}, {8, 0, 0xF7, 0xFF, 0, 0, 0, 0}},
      {"unknown protocol", 250, 0, {}, std::vector<std::uint8_t>(64, 1)},
      {"empty payload", 6, 0, {}, {}},
  };
  std::size_t before = rss_kib(pid);
  in_netns(lab_.client(), [&] {
    RawSender raw;
    if (!raw.ok()) return 0;
    for (const Case& c : cases)
      for (int i = 0; i < 50; ++i) raw.send(tun_addr, c.protocol, c.fragment, c.options, c.payload);
    // A datagram far above the MTU: the kernel cuts it into fragments.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0xC6120101);
    std::vector<char> big(60000, 'x');
    ::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    // SYNs from 200,000 sources whose answers go nowhere, paced so that the
    // device queue passes them on.
    for (std::uint32_t i = 0; i < 200'000; ++i) {
      raw.send(0xC6130000 + i, 6, 0, {},
               tcp_segment(static_cast<std::uint16_t>(1024 + i % 60000), 5, 0x02));
      if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(pid, 0), 0) << client_log();
  std::size_t after = rss_kib(pid);
  EXPECT_LT(after, before + 8 * 1024) << "RSS grew from " << before << " KiB to " << after;
  // Still serving: TCP and DNS.
  auto got = fetch(lab_url("198.18.1.1", "/bytes/100000"));
  EXPECT_EQ(got.body, origin_.blob().substr(0, 100000)) << client_log();
  EXPECT_TRUE(in_netns(lab_.client(), [] { return dns_query("198.18.1.1", "peer.test"); }));
  ::kill(pid, SIGTERM);
  auto ended = client->get().wait();
  EXPECT_TRUE(ended && *ended == 0);
}

TEST_F(CompanionTun, SigkilledClientLeavesNoStaleRoute) {
  // The keeper puts the routes back at once; killed with it, the next start does.
  for (bool kill_keeper : {false, true}) {
    SCOPED_TRACE(kill_keeper ? "keeper killed too" : "keeper survives");
    auto client = start({{"bypass", R"(["198.18.2.0/24"])"}}, kill_keeper ? "second" : "first");
    ASSERT_TRUE(client);
    ASSERT_TRUE(lab_.wait_device_up()) << client_log();
    auto pid = static_cast<pid_t>(client->get().pid());
    auto keepers = children_of(pid);
    ASSERT_EQ(keepers.size(), 1u);
    if (kill_keeper) ::kill(keepers[0], SIGKILL);
    ::kill(pid, SIGKILL);
    (void)client->get().wait();
    if (!kill_keeper) {
      EXPECT_TRUE(routes_restored()) << lab_.client_routes();
      continue;
    }
    ASSERT_TRUE(lab_.wait_routes(
        [](const std::string& r) { return r.find("dev tun0") == std::string::npos; }));
    ASSERT_NE(marked_lines(lab_.client_routes()), "") << "the kill left no route to clean up";

    auto again = start({{"bypass", R"(["198.18.2.0/24"])"}}, "third");
    ASSERT_TRUE(again);
    ASSERT_TRUE(lab_.wait_device_up()) << client_log();
    std::string routes = lab_.client_routes();
    EXPECT_EQ(count_of(routes, "198.18.2.0/24 via 198.18.0.2 dev c0 proto 176"), 1u) << routes;
    EXPECT_EQ(count_of(routes, "198.18.0.2 dev c0 proto 176"), 1u) << routes;
    EXPECT_NE(client_log().find("left by an earlier run"), std::string::npos) << client_log();
    auto got = fetch(lab_url("198.18.1.1", "/bytes/1000"));
    EXPECT_EQ(got.body, origin_.blob().substr(0, 1000));
    ::kill(static_cast<pid_t>(again->get().pid()), SIGTERM);
    auto ended = again->get().wait();
    EXPECT_TRUE(ended && *ended == 0);
    EXPECT_TRUE(routes_restored()) << lab_.client_routes();
  }
}

TEST_F(CompanionTun, WithoutNetAdminEndsAtOnceLeavingNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
  };
  const Case cases[] = {
      {"setpriv", {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-net_admin"}},
      {"capsh", {"/usr/sbin/capsh", "--drop=cap_net_admin", "--", "-c", R"(exec "$0" "$@")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ini = write_lab_ini(tmp_.path() / c.name, {});
    auto err = tmp_.path() / c.name / "proxy_stderr.log";
    auto client = lab_.start_client(ini, err, c.wrapper);
    ASSERT_TRUE(client);
    auto status = client->get().wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 6);
    std::string text = read_file(err);
    EXPECT_EQ(text,
              "proxy-client: CAP_NET_ADMIN is required for [vpn] mode = vpn (setcap "
              "cap_net_admin+ep proxy-client.exe)\n");
    EXPECT_EQ(lab_.client_routes(), routes_before_);
    EXPECT_EQ(lab_.client_links(), links_before_);
    EXPECT_FALSE(fs::exists(tmp_.path() / c.name / "tun_routes.lock"));
  }
}

// As shipped: an ordinary user, the capability on the program file alone.
// (/dev/net/tun itself is root's here, 0666 on a Debian desktop: the device
// is opened by the test and handed over.)
TEST_F(CompanionTun, RunsAsAnOrdinaryUserWithTheFileCapability) {
  fs::permissions(tmp_.path(), fs::perms(0755));
  const fs::path program = tmp_.path() / "proxy-client.exe";
  fs::copy_file(PROXY_CLIENT_PATH, program);
  auto setcap = run_tool("/usr/sbin/setcap", {"cap_net_admin+ep", program.string()});
  ASSERT_EQ(setcap.status, 0) << setcap.err;
  auto made = start_on_own_device(
      "user", {{"bypass_domains", R"(["direct.test"])"}, {"dns_snoop", "true"}},
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program.string()});
  ASSERT_GE(made.fd, 0) << "cannot make a TUN device in the client namespace";
  ASSERT_GT(made.pid, 0);
  ASSERT_TRUE(lab_.wait_routes([](const std::string& r) {
    return r.find("0.0.0.0/1 dev tvfd0 proto 176") != std::string::npos;
  })) << client_log();
  // One read: the state line before it changes length between two reads.
  const std::string status = read_file("/proc/" + std::to_string(made.pid) + "/status");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos)
      << "runs as nobody: " << status;

  auto got = fetch(lab_url("198.18.1.1", "/bytes/" + std::to_string(k_mib)));
  EXPECT_EQ(got.body, origin_.blob().substr(0, k_mib)) << client_log();
  // A learned address is reached through a socket bound to the egress device.
  auto named = in_netns(lab_.client(), [] { return dns_query("198.18.1.1", "www.direct.test"); });
  EXPECT_EQ(named, std::optional<std::string>("198.18.3.1"));
  EXPECT_EQ(peer_seen("198.18.3.1"), "198.18.0.1") << client_log();

  EXPECT_EQ(end_with_sigterm(made.pid), 0) << client_log();
  EXPECT_EQ(marked_lines(lab_.client_routes()), "") << lab_.client_routes();
  ::close(made.fd);
  EXPECT_TRUE(routes_restored()) << lab_.client_routes();
}

// The clients run in the lab's client namespace, which no other test shares:
// a fixed port there cannot be taken.
constexpr std::uint16_t k_client_socks_port = 10808;

TEST_F(CompanionTun, WhitelistRouteUsesTheDeviceOverItsSubscription) {
  // [client] names a server that does not exist: only the subscription's can carry it.
  auto client =
      start({{"zrk_enabled", "true"},
             {"remote_host", "198.18.9.9"},
             {"zrk_socks_port", std::to_string(k_client_socks_port)},
             {"zrk_sub", "ss://" + base64(std::string("chacha20-ietf-poly1305:") + k_lab_password) +
                             "@198.18.0.2:" + std::to_string(k_lab_ss_port) + "#lab"}},
            "zrk");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  auto got = fetch(lab_url("198.18.1.1", "/bytes/" + std::to_string(k_mib)));
  ASSERT_EQ(got.code, CURLE_OK) << client_log();
  EXPECT_EQ(got.body, origin_.blob().substr(0, k_mib));
  EXPECT_TRUE(k_server_side.contains(origin_.peer_of("/bytes/" + std::to_string(k_mib))));
  ::kill(static_cast<pid_t>(client->get().pid()), SIGTERM);
  auto ended = client->get().wait();
  EXPECT_TRUE(ended && *ended == 0);
  EXPECT_TRUE(routes_restored()) << lab_.client_routes();
}

// tun_fd: a device the caller made and holds, taken over by descriptor.
TEST_F(CompanionTun, TakesOverAnOpenDescriptorAndLeavesTheDeviceToItsOwner) {
  auto made = start_on_own_device("fd", {}, {PROXY_CLIENT_PATH});
  ASSERT_GE(made.fd, 0) << "cannot make a TUN device in the client namespace";
  ASSERT_GT(made.pid, 0);
  bool up = lab_.wait_routes([](const std::string& r) {
    return r.find("0.0.0.0/1 dev tvfd0 proto 176") != std::string::npos;
  });
  EXPECT_TRUE(up) << client_log();
  if (up) {
    auto got = fetch(lab_url("198.18.1.1", "/bytes/" + std::to_string(k_mib)));
    EXPECT_EQ(got.body, origin_.blob().substr(0, k_mib)) << client_log();
  }
  EXPECT_EQ(end_with_sigterm(made.pid), 0) << client_log();
  EXPECT_EQ(marked_lines(lab_.client_routes()), "") << lab_.client_routes();
  EXPECT_NE(lab_.client_links().find("tvfd0"), std::string::npos) << "the owner still holds it";
  ::close(made.fd);
  EXPECT_TRUE(routes_restored()) << lab_.client_routes();
}

// The application's road: the command driver and the real program side by
// side in the client namespace, the default (vpn) mode.
TEST_F(CompanionTun, CommandReplRoadConnectsThroughTheDeviceAndStopsClean) {
  const fs::path app = tmp_.path() / "app";
  fs::create_directories(app);
  fs::copy_file(COMMAND_REPL_PATH, app / "command_repl");
  fs::copy_file(PROXY_CLIENT_PATH, app / "proxy-client.exe");
  const std::string local_port = std::to_string(k_client_socks_port);

  std::unique_ptr<ReplChild> repl;
  in_netns(lab_.client(), [&] {
    repl = std::make_unique<ReplChild>(app / "command_repl", "http://127.0.0.1:9");
    return 0;
  });
  using nlohmann::json;
  json generated =
      repl->call("generate_proxy_config", {{"config",
                                            {{"settings",
                                              {{"vpn_mode", "vpn"},
                                               {"local_port", local_port},
                                               {"remote_host", "198.18.0.2"},
                                               {"remote_port", std::to_string(k_lab_ss_port)},
                                               {"key_auth", k_lab_password}}}}}});
  ASSERT_EQ(generated["ok"]["success"], true) << generated;
  json started = repl->call("start_proxy_client", {{"settings",
                                                    {{"host", "198.18.0.2"},
                                                     {"port", std::to_string(k_lab_ss_port)},
                                                     {"key", k_lab_password},
                                                     {"proxy", false},
                                                     {"proxyPort", local_port},
                                                     {"mode", "vpn"}}}});
  ASSERT_TRUE(started["ok"]["pid"].is_number_unsigned()) << started;
  err_log_ = tmp_.path() / "tenvar" / "proxy_stderr.log";
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();

  auto got = fetch(lab_url("198.18.1.1", "/bytes/" + std::to_string(4 * k_mib)));
  ASSERT_EQ(got.code, CURLE_OK) << client_log();
  EXPECT_EQ(got.body, origin_.blob().substr(0, 4 * k_mib));
  EXPECT_TRUE(k_server_side.contains(origin_.peer_of("/bytes/" + std::to_string(4 * k_mib))));

  json stopped = repl->call("stop_proxy_client");
  EXPECT_EQ(stopped["ok"]["success"], true) << stopped;
  EXPECT_TRUE(routes_restored()) << lab_.client_routes();
  EXPECT_EQ(lab_.client_links(), links_before_);
  EXPECT_EQ(repl->finish(), 0);
}

// As a desktop runs it: the application as an ordinary user (nobody), the
// capability on the tunnel client's file, and a PID namespace of the test's
// own in the client namespace, whose first process takes in the orphans.
class NobodyDesktop {
 public:
  NobodyDesktop(const fs::path& tmp, const std::string& netns)
      : scratch_(make_folder(tmp / "dev", 0755)), pids_(netns, scratch_) {
    fs::permissions(tmp, fs::perms(0755));
    app_ = make_folder(tmp / "app", 0755);
    fs::copy_file(COMMAND_REPL_PATH, app_ / "command_repl");
    client_ = app_ / "proxy-client.exe";
    fs::copy_file(PROXY_CLIENT_PATH, client_);
    home_ = make_folder(tmp / "nobody", 0700);
    if (::chown(home_.c_str(), 65534, 65534) != 0) {
      error_ = "cannot give nobody a folder";
      return;
    }
    auto setcap = run_tool("/usr/sbin/setcap", {"cap_net_admin+ep", client_.string()});
    if (setcap.status != 0) {
      error_ = "setcap: " + setcap.err;
      return;
    }
    if (!pids_.ready()) error_ = "cannot make a PID namespace (run as root)";
  }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const PidNamespace& pids() const { return pids_; }
  [[nodiscard]] const fs::path& client_program() const { return client_; }
  // The application's working folder.
  [[nodiscard]] fs::path work() const { return home_ / "tenvar-65534"; }

  // A script that runs `command` as nobody in the namespaces.
  fs::path launcher(const std::string& name, const std::string& command) const {
    const fs::path script = app_.parent_path() / (name + ".sh");
    std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/nsenter --target " << pids_.init()
                          << " --pid --mount --net -- /usr/bin/env -u XDG_RUNTIME_DIR HOME="
                          << home_.string() << " TMPDIR=" << home_.string()
                          << " XDG_DATA_HOME=" << (home_ / "data").string()
                          << " /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- "
                          << command << "\n";
    fs::permissions(script, fs::perms(0755));
    return script;
  }
  // The application: the command driver, as nobody, inside the namespaces.
  std::unique_ptr<ReplChild> application() const {
    return std::make_unique<ReplChild>(
        launcher("application", (app_ / "command_repl").string() + " \"$@\""),
        "http://127.0.0.1:9");
  }

 private:
  static fs::path make_folder(const fs::path& path, int mode) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms(mode));
    return path;
  }
  fs::path scratch_;
  PidNamespace pids_;
  fs::path app_, client_, home_;
  std::string error_;
};

// The application's connect in vpn mode, its SOCKS5 front on the client
// namespace's fixed port.
nlohmann::json connect_vpn_mode(ReplChild& app) {
  using nlohmann::json;
  const std::string local_port = std::to_string(k_client_socks_port);
  json generated =
      app.call("generate_proxy_config", {{"config",
                                          {{"settings",
                                            {{"vpn_mode", "vpn"},
                                             {"local_port", local_port},
                                             {"remote_host", "198.18.0.2"},
                                             {"remote_port", std::to_string(k_lab_ss_port)},
                                             {"key_auth", k_lab_password}}}}}});
  if (generated["ok"]["success"] != true) return generated;
  return app.call("start_proxy_client", {{"settings",
                                          {{"host", "198.18.0.2"},
                                           {"port", std::to_string(k_lab_ss_port)},
                                           {"key", k_lab_password},
                                           {"proxy", false},
                                           {"proxyPort", local_port},
                                           {"mode", "vpn"}}}});
}

// The kernel clears the death signal of a program that gains capabilities at
// its start: the client must see to it itself that it ends with the application.
TEST_F(CompanionTun, AKilledApplicationTakesItsPrivilegedClientAlong) {
  NobodyDesktop desktop(tmp_.path(), lab_.client());
  ASSERT_EQ(desktop.error(), "");
  err_log_ = desktop.work() / "proxy_stderr.log";
  auto first = desktop.application();
  auto started = connect_vpn_mode(*first);
  ASSERT_TRUE(started["ok"]["pid"].is_number_unsigned()) << started;
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();

  const auto apps = desktop.pids().named("command_repl");
  ASSERT_EQ(apps.size(), 1u);
  std::vector<pid_t> clients, keepers;
  for (const auto& p : desktop.pids().named("proxy-client.ex"))
    (p.parent == apps[0].pid ? clients : keepers).push_back(p.pid);
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(keepers.size(), 1u);
  // The case at hand: nobody's client, holding the capability from its file.
  const std::string status = read_file("/proc/" + std::to_string(clients[0]) + "/status");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nCapEff:\t0000000000001000\n"), std::string::npos) << status;

  ASSERT_EQ(::kill(apps[0].pid, SIGKILL), 0);
  EXPECT_TRUE(within_ten_seconds([&] {
    return process_gone(clients[0]) && process_gone(keepers[0]);
  })) << "the client outlived the application:\n"
      << client_log();
  EXPECT_TRUE(routes_restored()) << lab_.client_routes() << "\nbefore:\n" << routes_before_;
  EXPECT_EQ(lab_.client_links(), links_before_);

  // The next connect finds the port, the device name and the routes free.
  auto second = desktop.application();
  auto again = connect_vpn_mode(*second);
  ASSERT_TRUE(again["ok"]["pid"].is_number_unsigned()) << again;
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  auto got = fetch(lab_url("198.18.1.1", "/bytes/" + std::to_string(k_mib)));
  EXPECT_EQ(got.body, origin_.blob().substr(0, k_mib)) << client_log();
  EXPECT_EQ(second->call("get_proxy_status")["ok"]["exit_code"], nullptr) << client_log();
  EXPECT_EQ(second->call("stop_proxy_client")["ok"]["success"], true);
  EXPECT_TRUE(routes_restored()) << lab_.client_routes();
  EXPECT_EQ(lab_.client_links(), links_before_);
}

// A privileged client that an earlier run left behind is one of the user's
// own, though the user may not read where its program lies.
TEST_F(CompanionTun, TheSweepFindsTheUsersPrivilegedOrphan) {
  NobodyDesktop desktop(tmp_.path(), lab_.client());
  ASSERT_EQ(desktop.error(), "");
  const fs::path left = tmp_.path() / "left";
  auto ini = write_lab_ini(
      left, {{"vpn_mode", "proxy"}, {"local_port", std::to_string(k_client_socks_port)}});
  ASSERT_EQ(::chown(left.c_str(), 65534, 65534), 0);
  fs::permissions(ini, fs::perms(0644));
  // Started by a shell that ends at once, as a killed application's client
  // is left: the namespace's first process takes it in.
  auto left_behind = run_tool(
      desktop
          .launcher("orphan", "/bin/sh -c '\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &' " +
                                  desktop.client_program().string() + " -config " + ini.string())
          .c_str(),
      {});
  ASSERT_EQ(left_behind.status, 0) << left_behind.err;
  ASSERT_TRUE(within_ten_seconds([&] {
    return in_netns(lab_.client(), [] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(k_client_socks_port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return ok;
    });
  })) << "the left-behind client did not listen";
  const auto found = desktop.pids().named("proxy-client.ex");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].parent, desktop.pids().init());
  const pid_t orphan = found[0].pid;
  // The case at hand: the kernel hides the program of a process that gained
  // capabilities from its own user.
  auto exe = run_tool("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                       "/usr/bin/readlink", "/proc/" + std::to_string(orphan) + "/exe"});
  EXPECT_NE(exe.status, 0) << "nobody reads its program: " << exe.out;

  err_log_ = desktop.work() / "proxy_stderr.log";
  auto app = desktop.application();
  auto started = connect_vpn_mode(*app);
  ASSERT_TRUE(started["ok"]["pid"].is_number_unsigned()) << started;
  EXPECT_TRUE(within_ten_seconds([&] { return process_gone(orphan); }))
      << "the orphan was left running";
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  auto got = fetch(lab_url("198.18.1.1", "/bytes/" + std::to_string(k_mib)));
  EXPECT_EQ(got.body, origin_.blob().substr(0, k_mib)) << client_log();
  EXPECT_EQ(app->call("get_proxy_status")["ok"]["exit_code"], nullptr) << client_log();
  EXPECT_EQ(app->call("stop_proxy_client")["ok"]["success"], true);
  EXPECT_TRUE(routes_restored()) << lab_.client_routes();
}

}  // namespace
}  // namespace tenvar::testing
