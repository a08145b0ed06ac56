// The tunnel device's TCP table at its limits, as root, in network
// namespaces of the test's own: the real program against Debian's ss-server.
// Handshakes the test holds open are made on a TUN device of its own, as
// from a host behind the client, so that the test writes each segment
// itself (and, like the kernel, may leave a checksum to the device).

#include <gtest/gtest.h>

#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <condition_variable>

#include "companion_tun_lab.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_stack_limit = 4096;  // the device's TCP table
constexpr std::uint16_t k_quick_port = 9004, k_held_port = 9003;
const char* const k_direct = "198.18.3.1";  // learned as bypassed: the device takes it directly
constexpr std::uint32_t k_direct_addr = 0xC6120301;
constexpr std::uint8_t k_fin = 0x01, k_syn = 0x02, k_rst = 0x04, k_psh = 0x08, k_ack = 0x10;

std::uint32_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}
std::uint32_t sum_words(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; i += 2)
    sum += (std::uint32_t{p[i]} << 8) | (i + 1 < n ? p[i + 1] : std::uint32_t{0});
  return sum;
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

struct Segment {
  std::uint32_t src = 0, dst = 0;  // host order
  std::uint16_t src_port = 0, dst_port = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::string data;
};

// An IPv4 packet carrying `s` with no TCP options. With `partial`, the TCP
// checksum holds only the pseudo header's sum, as the kernel leaves it to a
// device that finishes it; else it is complete.
std::vector<std::uint8_t> build(const Segment& s, bool partial) {
  const std::size_t tcp = 20 + s.data.size();
  std::vector<std::uint8_t> p(20 + tcp, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint32_t>(p.size()));
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  put32(p, 12, s.src);
  put32(p, 16, s.dst);
  put16(p, 10, ~fold(sum_words(p.data(), 20)) & 0xFFFF);
  put16(p, 20, s.src_port);
  put16(p, 22, s.dst_port);
  put32(p, 24, s.seq);
  put32(p, 28, s.ack);
  p[32] = 5 << 4;
  p[33] = s.flags;
  put16(p, 34, 65535);
  std::copy(s.data.begin(), s.data.end(), p.begin() + 40);
  std::uint32_t pseudo = sum_words(p.data() + 12, 8) + 6 + static_cast<std::uint32_t>(tcp);
  if (partial)
    put16(p, 36, fold(pseudo));
  else
    put16(p, 36, ~fold(pseudo + sum_words(p.data() + 20, tcp)) & 0xFFFF);
  return p;
}

// A TUN device "tvpeer0" (198.18.200.1/24) in the client namespace, taking
// virtio headers: what the test writes to it the kernel forwards to the
// client's device, and the answers come back to it, read on a thread of
// its own and kept by the test's port.
class PeerDevice {
 public:
  static constexpr std::uint32_t k_net = 0xC612C800;  // 198.18.200.0

  explicit PeerDevice(const std::string& netns) : netns_(netns) {
    fd_ = in_netns(netns, [] {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ifreq request{};
      request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
      std::strcpy(request.ifr_name, "tvpeer0");
      int header = 10;
      if (fd >= 0 &&
          (::ioctl(fd, TUNSETIFF, &request) != 0 || ::ioctl(fd, TUNSETVNETHDRSZ, &header) != 0)) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    });
    if (fd_ < 0) return;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "exec", netns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
        {"netns", "exec", netns, "sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"},
        {"netns", "exec", netns, "sysctl", "-q", "-w", "net.ipv4.conf.default.rp_filter=0"},
        {"-n", netns, "addr", "add", "198.18.200.1/24", "dev", "tvpeer0"},
        {"-n", netns, "link", "set", "tvpeer0", "up"},
    };
    for (const auto& step : steps)
      if (ip(step).status != 0) return;
    ready_ = true;
    reader_ = std::thread([this] { read_answers(); });
  }
  ~PeerDevice() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ready() const { return ready_; }

  // With `vouched`, the checksum is left to the device (NEEDS_CSUM), as the
  // kernel does for a segment of its own.
  void send(const Segment& s, bool vouched = false) {
    std::array<std::uint8_t, 10> header{};
    if (vouched) {
      header[0] = 1;   // NEEDS_CSUM
      header[6] = 20;  // csum_start
      header[8] = 16;  // csum_offset
    }
    auto packet = build(s, vouched);
    iovec parts[2] = {{header.data(), header.size()}, {packet.data(), packet.size()}};
    (void)::writev(fd_, parts, 2);
  }

  // Waits (at most `bound`) for a segment to `port` that `want` takes.
  std::optional<Segment> wait_for(std::uint16_t port, std::chrono::milliseconds bound,
                                  const std::function<bool(const Segment&)>& want) {
    std::unique_lock lock(mutex_);
    std::optional<Segment> found;
    changed_.wait_for(lock, bound, [&] {
      for (const Segment& s : answers_[port])
        if (want(s)) {
          found = s;
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t ports_answered_with(std::uint8_t flags) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [port, list] : answers_)
      n += std::any_of(list.begin(), list.end(),
                       [&](const Segment& s) { return (s.flags & flags) == flags; });
    return n;
  }
  std::size_t resets() {
    std::lock_guard lock(mutex_);
    return resets_;
  }

 private:
  void read_answers() {
    std::array<std::uint8_t, 10 + 65536> buffer;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 10 + 40) continue;
      const std::uint8_t* ip = buffer.data() + 10;
      if ((ip[0] >> 4) != 4 || ip[9] != 6) continue;
      const std::uint8_t* t = ip + (ip[0] & 0x0F) * 4;
      Segment s;
      s.src = get32(ip + 12);
      s.dst = get32(ip + 16);
      s.src_port = static_cast<std::uint16_t>((t[0] << 8) | t[1]);
      s.dst_port = static_cast<std::uint16_t>((t[2] << 8) | t[3]);
      s.seq = get32(t + 4);
      s.ack = get32(t + 8);
      s.flags = t[13];
      {
        std::lock_guard lock(mutex_);
        if ((s.flags & k_rst) != 0) ++resets_;
        answers_[s.dst_port].push_back(s);
      }
      changed_.notify_all();
    }
  }

  std::string netns_;
  int fd_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint16_t, std::vector<Segment>> answers_;
  std::size_t resets_ = 0;
};

// A handshake from the peer device that the test holds open after the
// stack's SYN-ACK; empty when none came.
struct Held {
  Segment syn;
  std::uint32_t their_seq = 0;
};
std::optional<Held> open_handshake(PeerDevice& peer, std::uint32_t src, std::uint16_t port,
                                   std::uint16_t dst_port, bool vouched,
                                   std::chrono::milliseconds bound) {
  Held held;
  held.syn = {src, k_direct_addr, port, dst_port, 1000u + port, 0, k_syn, {}};
  peer.send(held.syn, vouched);
  auto answer = peer.wait_for(port, bound, [&](const Segment& s) {
    return (s.flags & (k_syn | k_ack)) == (k_syn | k_ack) && s.ack == held.syn.seq + 1;
  });
  if (!answer) return std::nullopt;
  held.their_seq = answer->seq;
  return held;
}

// Completes a held handshake with a few bytes: "alive" when the stack takes
// them, else what it answered.
std::string complete(PeerDevice& peer, const Held& held) {
  Segment ack = held.syn;
  ack.seq = held.syn.seq + 1;
  ack.ack = held.their_seq + 1;
  ack.flags = k_ack | k_psh;
  ack.data = "hello";
  peer.send(ack);
  auto answer = peer.wait_for(held.syn.src_port, std::chrono::seconds(10), [&](const Segment& s) {
    return (s.flags & k_rst) != 0 || ((s.flags & k_ack) != 0 && s.ack == ack.seq + 5);
  });
  if (!answer) return "no answer";
  return (answer->flags & k_rst) != 0 ? "reset" : "alive";
}

// Connections whose origin closes first, `threads` at a time, until `total`
// were tried; every reset and failed connect counted.
struct Tally {
  std::atomic<std::size_t> done{0}, resets{0}, failed{0};
};
void open_short_connections(const std::string& netns, std::size_t total, std::size_t threads,
                            Tally& tally) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      if (!enter_netns(netns)) return;
      while (next++ < total) {
        int fd = connect_bounded(k_direct, k_quick_port);
        if (fd < 0) {
          ++tally.failed;
          continue;
        }
        char byte = 0;
        ssize_t n = 0;
        while ((n = ::recv(fd, &byte, 1, 0)) > 0) {
        }
        if (n < 0) ++(errno == ECONNRESET ? tally.resets : tally.failed);
        ::close(fd);
        ++tally.done;
      }
    });
  for (auto& w : workers) w.join();
}

// Accepts on `port` and closes each connection at once, with room in its
// queue for every client the tests run at a time.
void serve_closing_at_once(std::atomic<bool>& stop, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1024) == 0)
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  ::close(fd);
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

template <class F>
bool within(std::chrono::seconds bound, F done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class CompanionTunTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lab_.ready()) << lab_.error();
    dns_.start(lab_.server(), serve_dns_stub);
    quick_.start(lab_.server(),
                 [](std::atomic<bool>& stop) { serve_closing_at_once(stop, k_quick_port); });
    ss_ = lab_.start_ss_server(tmp_.path() / "ss-server.log", false);
    ASSERT_TRUE(ss_) << "ss-server did not start in the server namespace";
  }
  void TearDown() override {
    quick_.stop();
    dns_.stop();
  }

  // The client with 198.18.3.1 learned as bypassed, so that the device
  // relays it directly; behind `wrapper`.
  std::optional<RunningChild> start(commands::Settings settings, const char* folder,
                                    std::vector<std::string> wrapper = {}) {
    settings.emplace("bypass_domains", R"(["direct.test"])");
    settings.emplace("dns_snoop", "true");
    settings.emplace("level", "INFO");
    auto ini = write_lab_ini(tmp_.path() / folder, settings);
    err_log_ = tmp_.path() / folder / "proxy_stderr.log";
    auto client = lab_.start_client(ini, err_log_, std::move(wrapper));
    if (!client || !lab_.wait_device_up()) return std::nullopt;
    auto named = in_netns(lab_.client(), [] { return dns_query("198.18.1.1", "www.direct.test"); });
    if (named != std::optional<std::string>(k_direct)) return std::nullopt;
    return client;
  }
  std::string client_log() { return read_file(err_log_).substr(0, 4000); }
  void expect_clean_end(RunningChild& client) {
    ::kill(static_cast<pid_t>(client.get().pid()), SIGTERM);
    auto ended = client.get().wait();
    EXPECT_TRUE(ended && *ended == 0) << client_log();
    EXPECT_EQ(lines_with(read_file(err_log_), "AddressSanitizer"), 0u) << client_log();
  }

  ScopedTmpdir tmp_;
  TunLab lab_;
  NsThread dns_, quick_;
  std::optional<RunningChild> ss_;
  fs::path err_log_;
};

// The origin closes first, so each connection leaves a TIME-WAIT entry in
// the stack, more of them than its table holds. Room for new connections
// comes from those entries: neither the clients' own handshakes, run 16 at
// a time, nor handshakes held open across the whole time are reset.
TEST_F(CompanionTunTcp, TimeWaitPastTheLimitCostsNoHandshake) {
  PeerDevice peer(lab_.client());
  ASSERT_TRUE(peer.ready()) << "no TUN device of the test's own";
  auto client = start({}, "time-wait");
  ASSERT_TRUE(client) << client_log();

  Tally fill;
  open_short_connections(lab_.client(), k_stack_limit + 1024, 16, fill);
  EXPECT_EQ(fill.resets, 0u) << client_log();
  EXPECT_EQ(fill.failed, 0u) << client_log();

  constexpr std::uint16_t k_held = 8;
  std::vector<Held> held;
  for (std::uint16_t i = 0; i < k_held; ++i) {
    auto h = open_handshake(peer, PeerDevice::k_net + 2, static_cast<std::uint16_t>(41000 + i),
                            k_quick_port, false, std::chrono::seconds(10));
    ASSERT_TRUE(h) << "handshake " << i << " got no SYN-ACK\n" << client_log();
    held.push_back(*h);
  }
  // Each of these SYNs finds the table full.
  Tally past;
  open_short_connections(lab_.client(), 2048, 16, past);
  EXPECT_EQ(past.resets, 0u) << client_log();
  EXPECT_EQ(past.failed, 0u) << client_log();
  for (std::uint16_t i = 0; i < k_held; ++i)
    EXPECT_EQ(complete(peer, held[i]), "alive") << "held handshake " << i;
  expect_clean_end(*client);
}

// A table full of handshakes that never complete: the oldest make room for
// a new SYN, and that SYN is answered, also when the kernel vouched for its
// checksum (the stack's check of it then takes the sum given for it, and
// nothing the stack sends while making room may take that sum first).
TEST_F(CompanionTunTcp, AtTheLimitAVouchedSynIsAnswered) {
  PeerDevice peer(lab_.client());
  ASSERT_TRUE(peer.ready()) << "no TUN device of the test's own";
  auto client = start({}, "syn-limit");
  ASSERT_TRUE(client) << client_log();
  // Exactly as many as the table holds, in rounds whose answers are awaited,
  // so that none is sent twice.
  std::size_t sent = 0;
  while (sent < k_stack_limit) {
    std::size_t round = std::min<std::size_t>(128, k_stack_limit - sent);
    for (std::size_t i = 0; i < round; ++i, ++sent) {
      auto host = static_cast<std::uint32_t>(2 + sent / 16000);
      auto port = static_cast<std::uint16_t>(1024 + sent % 16000);
      peer.send({PeerDevice::k_net + host,
                 k_direct_addr,
                 port,
                 k_quick_port,
                 1000u + port,
                 0,
                 k_syn,
                 {}});
    }
    ASSERT_TRUE(within(std::chrono::seconds(10),
                       [&] { return peer.ports_answered_with(k_syn | k_ack) >= sent; }))
        << peer.ports_answered_with(k_syn | k_ack) << " of " << sent << " answered\n"
        << client_log();
  }
  auto answered = open_handshake(peer, PeerDevice::k_net + 100, 50000, k_quick_port, true,
                                 std::chrono::seconds(10));
  EXPECT_TRUE(answered) << "no SYN-ACK at the limit\n" << client_log();
  // Still serving.
  Tally after;
  open_short_connections(lab_.client(), 16, 4, after);
  EXPECT_EQ(after.done - after.resets, 16u) << client_log();
  expect_clean_end(*client);
}

// The stack frees a connection in TIME-WAIT 2 MSL (120 s) after it entered
// it, without calling back. Here the relay outlives that: the application
// has closed, the origin ended its side at once and reads nothing, and the
// read timeout is longer. Once the stack has let the connection go (a bare
// ACK for it is then answered with a reset), the origin resets its side:
// the relay's write fails, and its end must not reach for the freed
// connection. Freed memory is filled, so that a reach for it shows.
TEST_F(CompanionTunTcp, ARelayOutlivingTimeWaitLeavesTheFreedConnectionAlone) {
  std::atomic<bool> release{false}, reset_sent{false};
  NsThread held;
  held.start(lab_.server(), [&](std::atomic<bool>& stop) {
    int c = accept_one_half_closed(stop, k_held_port);
    if (c >= 0) {
      while (!stop && !release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      linger abort{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(c);
      reset_sent = true;
    }
  });
  auto client = start({{"read", "600"}}, "time-wait-freed", filling_freed_memory());
  ASSERT_TRUE(client) << client_log();

  struct Outcome {
    std::string error;
    std::size_t sent = 0;
    std::uint32_t address = 0;  // the application's end (the device's address)
    std::uint16_t port = 0;
  };
  auto outcome = in_netns(lab_.client(), [&] {
    Outcome out;
    int fd = connect_bounded(k_direct, k_held_port);
    if (fd < 0) return Outcome{"no connection to the held origin"};
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    out.address = ntohl(local.sin_addr.s_addr);
    out.port = ntohs(local.sin_port);
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) != 0) return Outcome{"no end from the held origin"};
    // Sent until the relay holds bytes it cannot write, seen in the window
    // the stack advertises: what stays there stays until the origin reads.
    const std::string chunk(8192, 'x');
    for (;;) {
      if (!send_whole(fd, chunk)) return Outcome{"send failed"};
      out.sent += chunk.size();
      int queued = 1;
      if (!within(std::chrono::seconds(30),
                  [&] { return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0; }))
        return Outcome{"the stack took no more"};
      if (peer_window(fd) < 32768) break;
      if (out.sent > 64 * 1024 * 1024) return Outcome{"the relay never held back"};
    }
    ::shutdown(fd, SHUT_WR);
    tcp_info info{};
    len = sizeof info;
    if (!within(std::chrono::seconds(30), [&] {
          return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                 info.tcpi_state == TCP_CLOSE;
        }))
      return Outcome{"the stack did not take the end"};
    ::close(fd);
    return out;
  });
  ASSERT_EQ(outcome.error, "") << client_log();

  // Bare ACKs on the connection's four-tuple, once a second: one in TIME-WAIT
  // takes them silently, and the reset comes once the stack has freed it.
  bool freed = in_netns(lab_.client(), [&] {
    int out = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    int in = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    timeval tick{0, 100'000};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    const Segment probe{outcome.address, k_direct_addr, outcome.port, k_held_port, 1, 1, k_ack, {}};
    const auto packet = build(probe, false);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(k_direct_addr);
    bool reset = false;
    // The stack's timers run late by up to a turn of the loop each time,
    // which stretches its 2 MSL by a fifth and more on a busy machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(420);
    auto next_probe = std::chrono::steady_clock::now();
    while (!reset && std::chrono::steady_clock::now() < until) {
      if (std::chrono::steady_clock::now() >= next_probe) {
        ::sendto(out, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        next_probe += std::chrono::seconds(1);
      }
      std::array<std::uint8_t, 1500> got;
      ssize_t n = ::recv(in, got.data(), got.size(), 0);
      if (n < 40) continue;
      const std::uint8_t* t = got.data() + (got[0] & 0x0F) * 4;
      reset = get32(got.data() + 12) == k_direct_addr &&
              get32(got.data() + 16) == outcome.address && ((t[0] << 8) | t[1]) == k_held_port &&
              ((t[2] << 8) | t[3]) == outcome.port && (t[13] & k_rst) != 0;
    }
    ::close(out);
    ::close(in);
    return reset;
  });
  ASSERT_TRUE(freed) << "the stack never let the TIME-WAIT connection go\n" << client_log();

  release = true;
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return reset_sent.load(); }));
  held.stop();
  // Still serving, and a clean end.
  Tally after;
  open_short_connections(lab_.client(), 4, 1, after);
  EXPECT_EQ(after.done - after.resets, 4u) << client_log();
  expect_clean_end(*client);
}

}  // namespace
}  // namespace tenvar::testing
