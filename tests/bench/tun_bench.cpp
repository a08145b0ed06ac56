// The tunnel device against the SOCKS5 front of the same proxy-client.exe,
// over the same Debian ss-server, with the direct path (a bypassed range) in
// the same run (as root, in namespaces of its own):
//   - bulk throughput, rounds interleaved (device / front / direct, the first
//     path moving on each round), min / median / max, and the client's CPU
//     seconds per GiB (the scheduler's run time of all its threads);
//   - the latency a 1 KiB request on a new connection gains over the direct
//     path (median and p90), the order of the paths rotating.
// The origin sends from a memfd with sendfile and the receiver only sums what
// it gets, so neither is the limit.
// Not a test: run it by hand,
//   tun_bench [--mib N] [--rounds N] [--requests N]

#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench_support.hpp"
#include "companion_tun_lab.hpp"
#include "socket_io.hpp"
#include "support/scoped_tmpdir.hpp"

using namespace tenvar::testing;
using tenvar::bench::argument;
using tenvar::bench::cpu_seconds;
using tenvar::bench::recv_exact;
using tenvar::bench::send_all;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t k_bench_port = 9000;
constexpr std::uint16_t k_front_port = 1080;
constexpr std::size_t k_blob = 64 << 20;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * double(v.size() - 1) + 0.5)];
}

// An order-sensitive sum over 64-bit words, fed in pieces of any size.
class StreamSum {
 public:
  void add(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && held_ > 0) {
      word_[held_++] = *p++;
      --n;
      if (held_ == 8) {
        step(word_.data());
        held_ = 0;
      }
    }
    for (; n >= 8; p += 8, n -= 8) step(p);
    for (; n > 0; --n) word_[held_++] = *p++;
  }
  [[nodiscard]] std::uint64_t value() const { return a_ ^ (b_ * 0x9E3779B97F4A7C15ULL) ^ held_; }

 private:
  void step(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    a_ += v;
    b_ += a_;
  }
  std::array<std::uint8_t, 8> word_{};
  std::size_t held_ = 0;
  std::uint64_t a_ = 0, b_ = 0;
};

// The origin in the server namespace on every address, port 9000: each
// connection sends [u64 request bytes][u64 response bytes] and the request;
// the answer is the blob over and over from a memfd by sendfile, then a close.
class SendfileOrigin {
 public:
  SendfileOrigin() : blob_(k_blob) {
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i + 8 <= blob_.size(); i += 8) {
      std::uint64_t v = gen();
      std::memcpy(blob_.data() + i, &v, 8);
    }
    memfd_ = ::memfd_create("bench-blob", MFD_CLOEXEC);
    if (::write(memfd_, blob_.data(), blob_.size()) != static_cast<ssize_t>(blob_.size()))
      std::abort();
  }
  ~SendfileOrigin() {
    stop_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    if (listen_ >= 0) ::close(listen_);
    ::close(memfd_);
  }
  bool start(const std::string& netns) {
    bool ok = in_netns(netns, [&] {
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(k_bench_port);
      return ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listen_, 512) == 0;
    });
    // An accepted socket is of the listener's namespace, whatever the thread's.
    for (int i = 0; ok && i < 8; ++i) workers_.emplace_back([this] { serve(); });
    return ok;
  }
  // What a receiver of `n` bytes should have summed.
  [[nodiscard]] std::uint64_t sum_of(std::uint64_t n) const {
    StreamSum sum;
    for (std::uint64_t left = n; left > 0;) {
      std::size_t k = std::min<std::uint64_t>(left, blob_.size());
      sum.add(blob_.data(), k);
      left -= k;
    }
    return sum.value();
  }

 private:
  void serve() { tenvar::bench::serve_from_memfd(listen_, memfd_, k_blob, stop_); }
  std::vector<std::uint8_t> blob_;
  int memfd_ = -1;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

struct Path {
  const char* name;
  const char* host;
  bool socks = false;
};

int connect_to(const char* host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to the origin along `path` (the calling thread in the client
// namespace); through the front with a SOCKS5 CONNECT to the IPv4 address.
int open_path(const Path& path) {
  if (!path.socks) return connect_to(path.host, k_bench_port);
  int fd = connect_to("127.0.0.1", k_front_port);
  if (fd < 0) return -1;
  std::uint8_t request[10] = {5, 1, 0, 1, 0, 0, 0, 0, k_bench_port >> 8, k_bench_port & 0xFF};
  ::inet_pton(AF_INET, path.host, request + 4);
  const std::uint8_t greeting[] = {5, 1, 0};
  std::uint8_t method[2], reply[10];
  if (!send_all(fd, greeting, sizeof greeting) || !recv_exact(fd, method, 2) || method[1] != 0 ||
      !send_all(fd, request, sizeof request) || !recv_exact(fd, reply, sizeof reply) ||
      reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request of 1 KiB answered by `response` bytes on a new connection; the
// sum of what came, or nothing when it fell short.
std::optional<std::uint64_t> exchange(const Path& path, std::uint64_t response,
                                      std::vector<std::uint8_t>& buffer) {
  int fd = open_path(path);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out(16 + 1024, 'q');
  const std::uint64_t header[2] = {1024, response};
  std::memcpy(out.data(), header, sizeof header);
  bool ok = send_all(fd, out.data(), out.size());
  StreamSum sum;
  std::uint64_t got = 0;
  while (ok && got < response) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    sum.add(buffer.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (!ok || got != response) return std::nullopt;
  return sum.value();
}

void print_row(const char* figure, double device, double front, const char* aim, bool met) {
  std::printf("| %-36s | %10.3f | %10.3f | %5.2f | %-7s | %s |\n", figure, device, front,
              device / front, aim, met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argument(argc, argv, "--mib", 1024);
  const int rounds = argument(argc, argv, "--rounds", 5);
  const int requests = argument(argc, argv, "--requests", 500);
  std::signal(SIGPIPE, SIG_IGN);
  ScopedTmpdir tmp;
  TunLab lab;
  if (!lab.ready()) {
    std::fprintf(stderr, "tun_bench: %s\n", lab.error().c_str());
    return 1;
  }
  SendfileOrigin origin;
  if (!origin.start(lab.server())) {
    std::fprintf(stderr, "tun_bench: the origin cannot listen\n");
    return 1;
  }
  // Quiet: a verbose server would tax every connection of both paths.
  auto ss = lab.start_ss_server(tmp.path() / "ss-server.log", /*verbose=*/false);
  if (!ss) return 1;
  auto ini = write_lab_ini(tmp.path() / "run", {{"local_port", std::to_string(k_front_port)},
                                                {"level", "WARN"},
                                                {"bypass", R"(["198.18.2.0/24"])"}});
  auto client = lab.start_client(ini, tmp.path() / "run" / "proxy_stderr.log");
  if (!client || !lab.wait_device_up()) {
    std::fprintf(stderr, "tun_bench: the client did not come up\n");
    return 1;
  }
  const auto pid = static_cast<pid_t>(client->get().pid());
  const std::vector<Path> paths = {
      {"device", "198.18.1.1"}, {"SOCKS5 front", "198.18.1.1", true}, {"direct", "198.18.2.1"}};
  const std::uint64_t bulk = std::uint64_t(mib) << 20;
  const std::uint64_t want = origin.sum_of(bulk), want_small = origin.sum_of(1024);
  std::vector<std::uint8_t> buffer(1 << 20);

  std::vector<std::vector<double>> latency(paths.size()), rate(paths.size());
  std::vector<double> cpu(paths.size());
  bool failed = in_netns(lab.client(), [&] {
    for (int i = 0; i < 50; ++i)
      for (const Path& p : paths) (void)exchange(p, 1024, buffer);
    for (int i = 0; i < requests; ++i) {
      for (std::size_t k = 0; k < paths.size(); ++k) {
        std::size_t p = (k + static_cast<std::size_t>(i)) % paths.size();
        auto t0 = Clock::now();
        if (exchange(paths[p], 1024, buffer) != want_small) {
          std::fprintf(stderr, "tun_bench: %s: a small request failed\n", paths[p].name);
          return true;
        }
        latency[p].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < paths.size(); ++k) {
        std::size_t p = (k + static_cast<std::size_t>(r)) % paths.size();
        double cpu0 = cpu_seconds(pid);
        auto t0 = Clock::now();
        if (exchange(paths[p], bulk, buffer) != want) {
          std::fprintf(stderr, "tun_bench: %s: a bulk transfer failed\n", paths[p].name);
          return true;
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        rate[p].push_back(double(mib) / s);
        cpu[p] += cpu_seconds(pid) - cpu0;
      }
    }
    return false;
  });
  ::kill(pid, SIGTERM);
  (void)client->get().wait();
  if (failed) return 1;

  const double gib = double(bulk) * rounds / double(1ULL << 30);
  std::printf("bulk %d MiB x %d rounds, %d requests of 1 KiB (answer 1 KiB)\n\n", mib, rounds,
              requests);
  std::printf("%-14s %28s %22s %22s %12s\n", "path", "bulk MiB/s min/med/max", "request us med/p90",
              "added us med/p90", "CPU s/GiB");
  auto added = [&](std::size_t p, double q) {
    return quantile(latency[p], q) - quantile(latency[2], q);
  };
  for (std::size_t p = 0; p < paths.size(); ++p) {
    std::printf("%-14s %8.0f /%8.0f /%8.0f %12.0f /%8.0f %12.0f /%8.0f", paths[p].name,
                quantile(rate[p], 0), quantile(rate[p], 0.5), quantile(rate[p], 1),
                quantile(latency[p], 0.5), quantile(latency[p], 0.9), added(p, 0.5), added(p, 0.9));
    if (p < 2)
      std::printf(" %12.3f\n", cpu[p] / gib);
    else
      std::printf("\n");
  }
  std::printf("\n| %-36s | %10s | %10s | %5s | %-7s | %s |\n", "figure", "device", "front", "ratio",
              "aim", "result");
  print_row("bulk throughput, median (MiB/s)", quantile(rate[0], 0.5), quantile(rate[1], 0.5),
            ">= 0.95", quantile(rate[0], 0.5) >= 0.95 * quantile(rate[1], 0.5));
  print_row("added latency, median (us)", added(0, 0.5), added(1, 0.5), "<= 1.0",
            added(0, 0.5) <= added(1, 0.5));
  print_row("bulk CPU (s/GiB)", cpu[0] / gib, cpu[1] / gib, "<= 1.15", cpu[0] <= 1.15 * cpu[1]);
  return 0;
}
