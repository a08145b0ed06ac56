// The tunnel device's share of the client's loop, and its TCP on the
// library's own functions: proxy-client.exe in vpn mode as root, in network
// namespaces of the test's own, against Debian's ss-server.

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <nlohmann/json.hpp>

#include "companion_tun_lab.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t k_mib = 1024 * 1024;
constexpr std::uint16_t k_socks_port = 10809;
constexpr std::uint16_t k_blob_port = 9100;

// Accepts TCP on `port` of the calling thread's namespace; each connection
// asks for a 32-bit length and gets that many bytes of a fixed pattern back,
// as often as it asks, after the number of bytes it sends first with it.
// One thread per connection, all joined at the end.
class BlobServer {
 public:
  bool start(const std::string& netns) {
    std::promise<bool> bound;
    auto ready = bound.get_future();
    accept_ = std::thread([this, netns, &bound] {
      if (!enter_netns(netns)) return bound.set_value(false);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(k_blob_port);
      bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(fd, 512) == 0;
      bound.set_value(ok);
      if (!ok) return (void)::close(fd);
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mutex_);
        serving_.emplace_back([this, c] { serve(c); });
      }
      ::close(fd);
    });
    return ready.get();
  }
  ~BlobServer() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : serving_) t.join();
  }
  static char byte_at(std::size_t i) { return static_cast<char>((i * 131 + 7) & 0xFF); }

 private:
  void serve(int c) {
    static const std::string pattern = [] {
      std::string p(1 << 20, '\0');
      for (std::size_t i = 0; i < p.size(); ++i) p[i] = byte_at(i);
      return p;
    }();
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      std::uint32_t ask[2] = {};  // bytes up, bytes down
      if (::recv(c, ask, sizeof ask, MSG_WAITALL) != sizeof ask) break;
      std::string up(std::min<std::uint32_t>(ask[0], 1 << 20), '\0');
      if (!up.empty() &&
          ::recv(c, up.data(), up.size(), MSG_WAITALL) != static_cast<ssize_t>(up.size()))
        break;
      const auto want = std::min<std::uint32_t>(ask[1], static_cast<std::uint32_t>(pattern.size()));
      if (!send_whole(c, pattern.substr(0, want))) break;
    }
    ::close(c);
  }
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mutex_;
  std::vector<std::thread> serving_;
};

// What the clients of one path saw.
struct PathCounts {
  std::atomic<std::size_t> transfers{0};
  std::atomic<std::size_t> failures{0};  // a reset, a refused connect, a wrong byte
  std::atomic<std::size_t> stalls{0};    // a transfer that got no byte for k_stall
};

// A transfer waits for its bytes this long at most: the kernel's
// retransmission timer has backed off to seconds by then.
constexpr int k_stall_ms = 5'000;

// A connection to the blob server, directly or through the SOCKS5 front;
// -1 when it could not be made.
int connect_path(bool socks) {
  if (!socks) return connect_bounded("198.18.1.1", k_blob_port);
  int fd = connect_bounded("127.0.0.1", k_socks_port);
  if (fd < 0) return -1;
  std::string hello("\x05\x01\x00", 3), request("\x05\x01\x00\x01\xC6\x12\x01\x01", 8);
  request += static_cast<char>(k_blob_port >> 8);
  request += static_cast<char>(k_blob_port & 0xFF);
  char reply[10];
  if (send_whole(fd, hello) && ::recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[1] == 0 &&
      send_whole(fd, request) && ::recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0)
    return fd;
  ::close(fd);
  return -1;
}

// Sends `up` bytes, asks for `size` bytes back on `fd` and checks them as
// they come.
enum class Outcome { done, failed, stalled };
Outcome transfer(int fd, std::uint32_t up, std::uint32_t size) {
  std::string request(8 + up, 'u');
  std::memcpy(request.data(), &up, 4);
  std::memcpy(request.data() + 4, &size, 4);
  if (!send_whole(fd, request)) return Outcome::failed;
  char chunk[65536];
  for (std::size_t got = 0; got < size;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, k_stall_ms) != 1) return Outcome::stalled;
    ssize_t n = ::recv(fd, chunk, std::min<std::size_t>(sizeof chunk, size - got), 0);
    if (n <= 0) return Outcome::failed;
    for (ssize_t i = 0; i < n; ++i)
      if (chunk[i] != BlobServer::byte_at(got + static_cast<std::size_t>(i)))
        return Outcome::failed;
    got += static_cast<std::size_t>(n);
  }
  return Outcome::done;
}

// Transfers on one connection after another until `stop`, counted.
void soak(bool socks, const std::atomic<bool>& stop, PathCounts& counts) {
  constexpr std::uint32_t k_up = 16 * 1024, k_down = 64 * 1024;
  while (!stop) {
    int fd = connect_path(socks);
    if (fd < 0) {
      ++counts.failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // A few transfers per connection, so that handshakes are part of it too.
    for (int i = 0; i < 8 && !stop; ++i) {
      Outcome outcome = transfer(fd, k_up, k_down);
      if (outcome == Outcome::done) {
        ++counts.transfers;
        continue;
      }
      ++(outcome == Outcome::stalled ? counts.stalls : counts.failures);
      break;
    }
    ::close(fd);
  }
}

std::size_t count_lines(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
  return n;
}

// The device's counters, as the kernel keeps them for packets it hands over.
struct DeviceCounts {
  std::uint64_t sent = 0, dropped = 0;
};
DeviceCounts device_counts(const std::string& netns) {
  auto shown = ip({"-n", netns, "-s", "-j", "link", "show", "tun0"});
  DeviceCounts counts;
  auto json = nlohmann::json::parse(shown.out, nullptr, false);
  if (json.is_array() && !json.empty() && json[0].contains("stats64")) {
    const auto& tx = json[0]["stats64"]["tx"];
    counts.sent = tx.value("packets", std::uint64_t{0});
    counts.dropped = tx.value("dropped", std::uint64_t{0});
  }
  return counts;
}

class CompanionTunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lab_.ready()) << lab_.error();
    ss_ = lab_.start_ss_server(tmp_.path() / "ss-server.log", false);
    ASSERT_TRUE(ss_) << "ss-server did not start in the server namespace";
  }
  std::optional<RunningChild> start(const char* folder, std::vector<std::string> wrapper = {}) {
    auto ini = write_lab_ini(tmp_.path() / folder,
                             {{"local_port", std::to_string(k_socks_port)}, {"level", "INFO"}});
    err_log_ = tmp_.path() / folder / "proxy_stderr.log";
    return lab_.start_client(ini, err_log_, std::move(wrapper));
  }
  std::string client_log() { return read_file(err_log_); }
  bool wait_front() {
    return within_ten_seconds([this] {
      return in_netns(lab_.client(), [] {
        int fd = connect_bounded("127.0.0.1", k_socks_port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      });
    });
  }

  ScopedTmpdir tmp_;
  TunLab lab_;
  std::optional<RunningChild> ss_;
  fs::path err_log_;
};

// 100 connections through the device and 80 through the front of the same
// client, for a while: the device keeps its share of the loop. Before, it
// took one packet per turn while each front pump drained its socket, and its
// queue overflowed.
TEST_F(CompanionTunLoop, TheDeviceKeepsItsShareBesideABusyFront) {
  BlobServer blobs;
  ASSERT_TRUE(blobs.start(lab_.server()));
  auto client = start("share");
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  ASSERT_TRUE(wait_front()) << client_log();

  PathCounts device, front;
  std::atomic<bool> stop{false};
  const DeviceCounts before = device_counts(lab_.client());
  std::vector<std::thread> clients;
  for (int i = 0; i < 180; ++i)
    clients.emplace_back([&, i] {
      if (enter_netns(lab_.client())) soak(i >= 100, stop, i >= 100 ? front : device);
    });
  std::this_thread::sleep_for(std::chrono::seconds(20));
  stop = true;
  for (auto& t : clients) t.join();
  const DeviceCounts after = device_counts(lab_.client());

  const auto sent = after.sent - before.sent, dropped = after.dropped - before.dropped;
  const std::string figures = "device " + std::to_string(device.transfers) + " transfers, front " +
                              std::to_string(front.transfers) + "; the device's queue dropped " +
                              std::to_string(dropped) + " of " + std::to_string(sent + dropped) +
                              " packets";
  ASSERT_GT(front.transfers, 0u) << figures << "\n" << client_log();
  EXPECT_GE(2 * device.transfers, front.transfers.load()) << figures;
  EXPECT_LT(100 * dropped, sent + dropped) << figures;
  EXPECT_EQ(device.stalls, 0u) << figures;
  EXPECT_EQ(front.stalls, 0u) << figures;
  EXPECT_EQ(device.failures, 0u) << figures;
  EXPECT_EQ(front.failures, 0u) << figures;
  std::printf("%s\n", figures.c_str());
  // The library calls the functions the client puts in place of its own.
  EXPECT_EQ(client_log().find("library's own functions"), std::string::npos) << client_log();
}

// Where the library calls its own checksum and heap, the device relies on
// none of the client's replacements: segments the kernel left unsummed are
// summed before the stack checks them, both ways.
TEST_F(CompanionTunLoop, CarriesTcpBothWaysOnTheLibrarysOwnFunctions) {
  constexpr std::uint16_t sink_port = 9101;
  NsThread sink;
  sink.start(lab_.server(), [](std::atomic<bool>& stop) { serve_digest_sink(stop, sink_port); });
  BlobServer blobs;
  ASSERT_TRUE(blobs.start(lab_.server()));
  auto client = start("library", {"/usr/bin/env", "TENVAR_TUN_LIBRARY_FUNCTIONS=1"});
  ASSERT_TRUE(client);
  ASSERT_TRUE(lab_.wait_device_up()) << client_log();
  EXPECT_EQ(count_lines(client_log(), "library's own functions"), 1u) << client_log();

  std::string body(16 * k_mib, '\0');
  std::mt19937 random(7);
  for (auto& c : body) c = static_cast<char>(random());
  auto answer =
      in_netns(lab_.client(), [&] { return send_for_answer("198.18.1.1", sink_port, body); });
  EXPECT_EQ(answer, sha256_hex(body)) << client_log();

  auto outcome = in_netns(lab_.client(), [] {
    int fd = connect_path(false);
    if (fd < 0) return Outcome::failed;
    Outcome last = Outcome::done;
    for (int i = 0; i < 16 && last == Outcome::done; ++i) last = transfer(fd, 1 << 20, 1 << 20);
    ::close(fd);
    return last;
  });
  EXPECT_EQ(outcome, Outcome::done) << client_log();
  sink.stop();
}

}  // namespace
}  // namespace tenvar::testing
