// UDP datagrams larger than the device's MTU through the real device, as
// root in network namespaces of the test's own: the kernel cuts what an
// application sends into fragments, and must put together what the client
// writes back; through Debian's ss-server, and directly.

#include <gtest/gtest.h>

#include <signal.h>

#include "companion_tun_lab.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

constexpr std::uint16_t k_echo_port = 7007;
constexpr std::size_t k_header = 12;  // tag, then a size
// Each datagram waits this long for its answer before it counts as lost.
constexpr int k_answer_wait_ms = 3000;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// `size` bytes: the tag, `field`, then bytes of the tag's own, different in
// every 8-byte block, so that parts put together in a wrong order show
// (UDP's checksum does not see that).
std::vector<std::uint8_t> message(std::uint64_t tag, std::uint32_t field, std::size_t size) {
  std::vector<std::uint8_t> m(std::max(size, k_header));
  for (std::size_t at = 0; at < m.size(); at += 8) {
    std::uint64_t v = mix(tag * 0x10000 + at / 8);
    std::memcpy(m.data() + at, &v, std::min<std::size_t>(8, m.size() - at));
  }
  std::memcpy(m.data(), &tag, 8);
  std::memcpy(m.data() + 8, &field, 4);
  m.resize(size);
  return m;
}

constexpr std::uint32_t k_corrupt = 0xFFFFFFFF;

// UDP on k_echo_port of 198.18.1.1 and 198.18.3.1 in the server namespace,
// each answering from its own address. A request is a message whose
// field is the size of the answer wanted; the answer is the message of that
// tag and size (field: the size), or a 12-byte one with field k_corrupt when
// the request was not the message it says it is.
class EchoServer {
 public:
  bool start(const std::string& netns) {
    std::promise<bool> bound;
    auto ready = bound.get_future();
    thread_ = std::thread([this, netns, &bound] {
      bool ok = enter_netns(netns);
      std::vector<int> fds;
      for (const char* host : {"198.18.1.1", "198.18.3.1"}) {
        int fd = ok ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(k_echo_port);
        ::inet_pton(AF_INET, host, &addr.sin_addr);
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0) fds.push_back(fd);
      }
      bound.set_value(ok);
      if (ok) serve(fds);
      for (int fd : fds) ::close(fd);
    });
    return ready.get();
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The addresses requests came from.
  std::set<std::string> peers() {
    std::lock_guard lock(mutex_);
    return peers_;
  }

 private:
  void serve(const std::vector<int>& fds) {
    std::vector<std::uint8_t> in(65536);
    std::vector<pollfd> watched;
    for (int fd : fds) watched.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
      for (const pollfd& w : watched)
        if ((w.revents & POLLIN) != 0) answer(w.fd, in);
    }
  }
  void answer(int fd, std::vector<std::uint8_t>& in) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, in.data(), in.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < static_cast<ssize_t>(k_header)) return;
    char text[INET_ADDRSTRLEN]{};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    {
      std::lock_guard lock(mutex_);
      peers_.insert(text);
    }
    std::uint64_t tag;
    std::uint32_t want;
    std::memcpy(&tag, in.data(), 8);
    std::memcpy(&want, in.data() + 8, 4);
    auto intact = message(tag, want, static_cast<std::size_t>(n));
    bool same = std::equal(intact.begin(), intact.end(), in.begin());
    auto reply = same ? message(tag, want, want) : message(tag, k_corrupt, k_header);
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> peers_;
};

struct Tally {
  std::size_t sent = 0, answered = 0, lost = 0, corrupt = 0, late = 0;
  std::string text() const {
    return std::to_string(answered) + " of " + std::to_string(sent) + " answered, " +
           std::to_string(lost) + " lost, " + std::to_string(corrupt) + " corrupt, " +
           std::to_string(late) + " late";
  }
};

// From the calling thread's namespace: `count` requests of `up` bytes to
// host, each asking for `down` bytes back, one at a time.
Tally exchange(const std::string& host, std::size_t up, std::size_t down, int count,
               std::uint64_t first_tag) {
  Tally tally;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(k_echo_port);
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    tally.lost = static_cast<std::size_t>(count);
    return tally;
  }
  std::vector<std::uint8_t> in(65536);
  for (int i = 0; i < count; ++i) {
    std::uint64_t tag = first_tag + static_cast<std::uint64_t>(i);
    auto request = message(tag, static_cast<std::uint32_t>(down), up);
    ++tally.sent;
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      ++tally.lost;
      continue;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_answer_wait_ms);
    bool done = false;
    while (!done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
      ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n < static_cast<ssize_t>(k_header)) continue;  // a refusal, or junk
      std::uint64_t got;
      std::memcpy(&got, in.data(), 8);
      if (got != tag) {
        ++tally.late;
        continue;
      }
      auto expected = message(tag, static_cast<std::uint32_t>(down), down);
      bool right = static_cast<std::size_t>(n) == expected.size() &&
                   std::equal(expected.begin(), expected.end(), in.begin());
      ++(right ? tally.answered : tally.corrupt);
      done = true;
    }
    if (!done) ++tally.lost;
  }
  ::close(fd);
  return tally;
}

struct Case {
  const char* name;
  std::size_t up;
  std::size_t down;
};

class CompanionTunFragments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lab_.ready()) << lab_.error();
    ASSERT_TRUE(echo_.start(lab_.server())) << "no UDP echo in the server namespace";
    dns_.start(lab_.server(), serve_dns_stub);
    // Its UDP relay reads at most 2 x (MTU - 95) bytes of a datagram
    // (2,794 by default): room for the largest.
    ss_ = lab_.start_ss_server(tmp_.path() / "ss-server.log", false, {"--mtu", "65535"});
    ASSERT_TRUE(ss_) << "ss-server did not start in the server namespace";
  }
  void TearDown() override { dns_.stop(); }

  std::optional<RunningChild> start(commands::Settings settings, const char* folder) {
    settings.emplace("bypass_domains", R"(["direct.test"])");
    settings.emplace("dns_snoop", "true");
    auto ini = write_lab_ini(tmp_.path() / folder, settings);
    err_log_ = tmp_.path() / folder / "proxy_stderr.log";
    return lab_.start_client(ini, err_log_);
  }
  std::string client_log() { return read_file(err_log_).substr(0, 4000); }

  // Every case's datagrams answered whole, none lost, corrupt or late.
  void expect_all_answered(const std::string& host, const std::vector<Case>& cases) {
    constexpr int k_count = 6;
    std::uint64_t tag = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Tally t = in_netns(lab_.client(), [&] { return exchange(host, c.up, c.down, k_count, tag); });
      tag += 1000;
      EXPECT_EQ(t.answered, static_cast<std::size_t>(k_count)) << t.text() << "\n" << client_log();
      EXPECT_EQ(t.lost + t.corrupt + t.late, 0u) << t.text();
    }
  }
  void expect_clean_end(RunningChild& client) {
    ASSERT_EQ(::kill(static_cast<pid_t>(client.get().pid()), SIGTERM), 0);
    auto status = client.get().wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << client_log();
  }

  ScopedTmpdir tmp_;
  TunLab lab_;
  EchoServer echo_;
  NsThread dns_;
  std::optional<RunningChild> ss_;
  std::filesystem::path err_log_;
};

// Through the tunnel server the relay's envelope (salt, address, tag) takes
// 55 of the 65,507 bytes an IPv4 datagram holds: 65,452 is the most. Debian's
// ss-server forbids fragments of what it sends (IP_PMTUDISC_DO): the link to
// it is as wide as loopback, where the local road runs it.
TEST_F(CompanionTunFragments, DatagramsLargerThanTheMtuPassThroughTheTunnelBothWays) {
  for (const auto& [netns, link] : {std::pair{lab_.client(), "c0"}, {lab_.server(), "s0"}})
    ASSERT_EQ(ip({"-n", netns, "link", "set", link, "mtu", "65535"}).status, 0);
  auto client = start({}, "tunnel");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  expect_all_answered("198.18.1.1", {
                                        {"fitting the MTU", 1348, 1348},
                                        {"a large answer", 64, 4000},
                                        {"a large request", 4000, 64},
                                        {"large both ways", 4000, 4000},
                                        {"the largest the relay carries", 65452, 65452},
                                    });
  EXPECT_FALSE(echo_.peers().contains("198.18.0.1")) << "the tunnel server sends them on";
  expect_clean_end(*client);
}

// Directly (an address a DNS answer named for a bypassed domain), on a
// device of the smallest MTU: the largest IPv4 datagram, 65,507 bytes.
TEST_F(CompanionTunFragments, DatagramsUpToTheLargestPassDirectlyBothWays) {
  auto client = start({{"tun_mtu", "576"}}, "direct");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  auto named = in_netns(lab_.client(), [] { return dns_query("198.18.1.1", "www.direct.test"); });
  ASSERT_EQ(named, std::optional<std::string>("198.18.3.1")) << client_log();
  expect_all_answered("198.18.3.1", {
                                        {"fitting the MTU", 548, 548},
                                        {"the largest answer", 64, 65507},
                                        {"the largest request", 65507, 64},
                                        {"the largest both ways", 65507, 65507},
                                    });
  EXPECT_EQ(echo_.peers(), std::set<std::string>{"198.18.0.1"}) << "from the client's own address";
  expect_clean_end(*client);
}

}  // namespace
}  // namespace tenvar::testing
