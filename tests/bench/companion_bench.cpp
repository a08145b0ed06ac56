// Our proxy-client.exe against Debian's ss-local, side by side through one
// ss-server on loopback, with the direct path measured in the same run:
//   - bulk throughput, interleaved rounds (min / median / max), and each
//     client's CPU seconds per GiB (the scheduler's run time of its threads;
//     the user / system split from /proc/<pid>/stat, in clock ticks);
//   - the latency a 1 KiB request on a new connection gains over the direct
//     path (median and p90), the order of the paths varied round by round,
//     and each client's CPU per connection;
//   - program start to the front accepting, interleaved;
//   - memory: RSS added per idle connection, the peak RSS while they all
//     fetch 1 MiB at once, and the RSS 3 s after they closed.
// The origin sends from a memfd with sendfile, so it is not the limit.
// Not a test: run it by hand,
//   companion_bench [--gib TENTHS] [--rounds N] [--requests N] [--starts N]
//                   [--conns N] [--memory-rounds N]
//                   [--before PATH] [--before-kx PATH]
// Kx.exe (the engine, same relay) is a path of its own; --before and
// --before-kx add an earlier build of either as one more path.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "bench_support.hpp"
#include "commands/proxy_config.hpp"
#include "socket_io.hpp"
#include "support/scoped_tmpdir.hpp"

extern char** environ;

namespace {

using tenvar::bench::argument;
using tenvar::bench::cpu_seconds;
using tenvar::bench::recv_exact;
using tenvar::bench::send_all;

using Clock = std::chrono::steady_clock;
const char* const k_password = "bench-pass";
constexpr std::size_t k_blob = 64 << 20;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * double(v.size() - 1) + 0.5)];
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The origin: each connection sends [u64 request bytes][u64 response bytes]
// and the request; the answer comes from a memfd by sendfile, then a close.
class Origin {
 public:
  // `wide`: each connection on a thread of its own, so that many idle ones
  // do not hold up the rest.
  explicit Origin(bool wide = false) {
    memfd_ = ::memfd_create("bench-blob", MFD_CLOEXEC);
    std::vector<std::uint8_t> blob(k_blob);
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
      std::uint64_t v = gen();
      std::memcpy(blob.data() + i, &v, 8);
    }
    if (::write(memfd_, blob.data(), blob.size()) != static_cast<ssize_t>(blob.size()))
      std::abort();
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 512);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (wide)
      workers_.emplace_back([this] { serve_wide(); });
    else
      for (int i = 0; i < 8; ++i) workers_.emplace_back([this] { serve(); });
  }
  ~Origin() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (auto& w : connections_) w.join();
    ::close(listen_);
    ::close(memfd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void serve() { tenvar::bench::serve_from_memfd(listen_, memfd_, k_blob, stop_); }
  void serve_wide() {
    while (!stop_) {
      int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      connections_.emplace_back([this, conn] {
        std::vector<std::uint8_t> request(64);
        tenvar::bench::serve_connection(conn, memfd_, k_blob, request);
      });
    }
  }
  int memfd_ = -1;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
  std::vector<std::thread> connections_;  // only the accepting worker adds to it
};

// A path to the origin: direct (front 0) or through a SOCKS5 front.
struct Path {
  std::string name;
  std::uint16_t front = 0;
  pid_t pid = 0;  // the client program, for its CPU time
};

// Opens a connection to the origin along `path`, with the handshake a SOCKS5
// client does: greeting, wait, CONNECT to an IPv4 address, wait.
int open_path(const Path& path, std::uint16_t origin) {
  if (path.front == 0) return connect_to(origin);
  int fd = connect_to(path.front);
  if (fd < 0) return -1;
  const std::uint8_t greeting[] = {5, 1, 0};
  std::uint8_t method[2];
  const std::uint8_t request[] = {5,
                                  1,
                                  0,
                                  1,
                                  127,
                                  0,
                                  0,
                                  1,
                                  static_cast<std::uint8_t>(origin >> 8),
                                  static_cast<std::uint8_t>(origin & 0xFF)};
  std::uint8_t reply[10];
  if (!send_all(fd, greeting, sizeof greeting) || !recv_exact(fd, method, 2) || method[1] != 0 ||
      !send_all(fd, request, sizeof request) || !recv_exact(fd, reply, sizeof reply) ||
      reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request of `request` bytes answered by `response` bytes on a new
// connection; false when anything fell short.
bool exchange(const Path& path, std::uint16_t origin, std::size_t request, std::uint64_t response,
              std::vector<std::uint8_t>& buffer) {
  int fd = open_path(path, origin);
  if (fd < 0) return false;
  std::vector<std::uint8_t> out(16 + request, 'q');
  const std::uint64_t header[2] = {request, response};
  std::memcpy(out.data(), header, sizeof header);
  bool ok = send_all(fd, out.data(), out.size());
  std::uint64_t got = 0;
  while (ok && got < response) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return ok && got == response;
}

// utime and stime of the whole process (all threads), in seconds.
std::pair<double, double> cpu_split(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return {0, 0};
  std::vector<std::string> fields;
  std::size_t pos = at + 2;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  // Fields 14 and 15 of the file; here counted from field 3 (the state).
  if (fields.size() < 13) return {0, 0};
  const double tick = double(::sysconf(_SC_CLK_TCK));
  return {double(std::stoull(fields[11])) / tick, double(std::stoull(fields[12])) / tick};
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Microseconds from the spawn until a connection to `port` is accepted; the
// program keeps running in `pid`.
std::optional<double> start_to_accept(const std::vector<std::string>& args, std::uint16_t port,
                                      pid_t& pid) {
  auto t0 = Clock::now();
  pid = spawn(args);
  if (pid <= 0) return std::nullopt;
  while (Clock::now() - t0 < std::chrono::seconds(10)) {
    int fd = connect_to(port);
    if (fd >= 0) {
      auto t1 = Clock::now();
      ::close(fd);
      return micros(t1 - t0);
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return std::nullopt;
}

// A client program, how to start it on a given front port.
struct Client {
  std::string name;
  std::vector<std::string> (*command)(const Client&, std::uint16_t front);
  std::string program;
  std::string ini;  // ours: the INI file (its front port fixed in it)
  std::uint16_t ini_port = 0;
};

std::vector<std::string> ours_command(const Client& c, std::uint16_t) {
  return {c.program, "-config", c.ini};
}

std::uint16_t g_ss_port = 0;
std::vector<std::string> ss_local_command(const Client& c, std::uint16_t front) {
  return {c.program,
          "-s",
          "127.0.0.1",
          "-p",
          std::to_string(g_ss_port),
          "-b",
          "127.0.0.1",
          "-l",
          std::to_string(front),
          "-k",
          k_password,
          "-m",
          "chacha20-ietf-poly1305"};
}

// Kx.exe on a subscription of the one server.
std::vector<std::string> kx_command(const Client& c, std::uint16_t front) {
  const std::string user = "chacha20-ietf-poly1305:" + std::string(k_password);
  std::string encoded(4 * ((user.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()),
      reinterpret_cast<const unsigned char*>(user.data()), static_cast<int>(user.size()))));
  return {c.program,
          "-sub",
          "ss://" + encoded + "@127.0.0.1:" + std::to_string(g_ss_port),
          "-listen",
          "127.0.0.1",
          "-port",
          std::to_string(front)};
}

std::optional<std::string> write_ini(std::uint16_t front) {
  tenvar::commands::ProxyManager manager;
  tenvar::commands::Settings settings{
      {"vpn_mode", "proxy"},        {"local_port", std::to_string(front)},
      {"remote_host", "127.0.0.1"}, {"remote_port", std::to_string(g_ss_port)},
      {"key_auth", k_password},     {"level", "ERROR"}};
  auto written = tenvar::commands::write_proxy_config({settings}, manager);
  if (!written) return std::nullopt;
  // Each client gets its own folder: the INI lives in the working folder.
  std::filesystem::path from = (*written)["path"].get<std::string>();
  auto dir = std::filesystem::path(std::getenv("TMPDIR")) / ("ini-" + std::to_string(front));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(from, dir / "proxy_config.ini");
  return (dir / "proxy_config.ini").string();
}

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when missing.
double status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size());
  return 0;
}

// Memory of one client across one round, in MB (10^6 bytes).
struct MemoryRound {
  double idle_per_connection_kb = 0;  // RSS added by each open, idle connection
  double burst_peak = 0;              // peak RSS while every connection moves its answer
  double after = 0;                   // RSS a while after all of them closed
};

// Opens `count` connections through `path` and leaves them idle, then has
// each fetch `each` bytes at once (reading all of them side by side), then
// closes them all. Nothing on a failure.
std::optional<MemoryRound> memory_round(const Path& path, std::uint16_t origin, int count,
                                        std::uint64_t each) {
  MemoryRound round;
  const double base = status_kb(path.pid, "VmRSS");
  std::vector<int> fds;
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  for (int i = 0; i < count; ++i) {
    int fd = open_path(path, origin);
    if (fd < 0) {
      close_all();
      return std::nullopt;
    }
    fds.push_back(fd);
  }
  // Past the client's wait for first data, so each connection is as it idles.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  round.idle_per_connection_kb = (status_kb(path.pid, "VmRSS") - base) / count;
  {
    std::ofstream reset("/proc/" + std::to_string(path.pid) + "/clear_refs");
    reset << "5";  // the peak (VmHWM) starts again from the current RSS
  }
  const std::uint64_t header[2] = {0, each};
  std::vector<pollfd> polls;
  for (int fd : fds) {
    if (!send_all(fd, header, sizeof header)) {
      close_all();
      return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    polls.push_back({fd, POLLIN, 0});
  }
  std::vector<std::uint64_t> got(fds.size(), 0);
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t open = fds.size();
  while (open > 0) {
    if (::poll(polls.data(), polls.size(), 30'000) <= 0) break;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      ssize_t n = ::recv(polls[i].fd, buffer.data(), buffer.size(), 0);
      if (n > 0) got[i] += static_cast<std::uint64_t>(n);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        polls[i].fd = -1;
        --open;
      }
    }
  }
  round.burst_peak = status_kb(path.pid, "VmHWM") / 1000;
  close_all();
  for (std::uint64_t g : got)
    if (g != each) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  round.after = status_kb(path.pid, "VmRSS") / 1000;
  return round;
}

void print_row(const char* figure, double ours, double theirs, const char* aim, bool met) {
  std::printf("| %-44s | %10.3f | %10.3f | %5.2f | %-7s | %s |\n", figure, ours, theirs,
              ours / theirs, aim, met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int gib_tenths = argument(argc, argv, "--gib", 10);  // tenths of a GiB per round
  const int rounds = argument(argc, argv, "--rounds", 5);
  const int requests = argument(argc, argv, "--requests", 2000);
  const int starts = argument(argc, argv, "--starts", 30);
  const int conns = argument(argc, argv, "--conns", 1000);
  const int memory_rounds = argument(argc, argv, "--memory-rounds", 3);
  std::string before, before_kx;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--before") == 0) before = argv[i + 1];
    if (std::strcmp(argv[i], "--before-kx") == 0) before_kx = argv[i + 1];
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Room for the memory rounds' connections, here and in the clients.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  tenvar::testing::ScopedTmpdir tmp;
  Origin origin;
  g_ss_port = free_port();
  // No -v: a verbose server would tax every connection of both clients.
  pid_t server = spawn({"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(g_ss_port),
                        "-k", k_password, "-m", "chacha20-ietf-poly1305"});
  for (int i = 0; i < 200 && connect_to(g_ss_port) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<Client> clients;
  auto add_ours = [&](const std::string& name, const std::string& program) {
    Client c{name, ours_command, program, "", free_port()};
    auto ini = write_ini(c.ini_port);
    if (!ini) {
      std::fprintf(stderr, "cannot write the INI file\n");
      std::exit(1);
    }
    c.ini = *ini;
    clients.push_back(c);
  };
  add_ours("proxy-client.exe", PROXY_CLIENT_PATH);
  clients.push_back({"ss-local", ss_local_command, "/usr/bin/ss-local", "", free_port()});
  if (!before.empty()) add_ours("proxy-client.exe (before)", before);
  clients.push_back({"Kx.exe", kx_command, KX_PATH, "", free_port()});
  if (!before_kx.empty())
    clients.push_back({"Kx.exe (before)", kx_command, before_kx, "", free_port()});

  // Start to accept, the clients interleaved; the last start of each stays up.
  std::vector<std::vector<double>> started(clients.size());
  std::vector<pid_t> running(clients.size(), 0);
  for (int i = 0; i < starts; ++i) {
    for (std::size_t c = 0; c < clients.size(); ++c) {
      end(running[c]);
      running[c] = 0;
      auto us = start_to_accept(clients[c].command(clients[c], clients[c].ini_port),
                                clients[c].ini_port, running[c]);
      if (!us) {
        std::fprintf(stderr, "%s did not start\n", clients[c].name.c_str());
        return 1;
      }
      started[c].push_back(*us);
    }
  }

  std::vector<Path> paths{{"direct", 0, 0}};
  for (std::size_t c = 0; c < clients.size(); ++c)
    paths.push_back({clients[c].name, clients[c].ini_port, running[c]});
  std::vector<std::uint8_t> buffer(1 << 20);

  // Memory: the clients interleaved round by round, each connection of a
  // round served by its own thread of a second origin.
  std::vector<std::vector<MemoryRound>> memory(paths.size());
  if (conns > 0) {
    Origin wide(true);
    for (int r = 0; r < memory_rounds; ++r) {
      for (std::size_t p = 1; p < paths.size(); ++p) {
        auto round = memory_round(paths[p], wide.port(), conns, 1 << 20);
        if (!round) {
          std::fprintf(stderr, "%s: a memory round failed\n", paths[p].name.c_str());
          return 1;
        }
        memory[p].push_back(*round);
      }
    }
  }

  // Warm-up, then latency with the order of the paths rotating through every permutation.
  for (int i = 0; i < 50; ++i)
    for (const Path& p : paths) (void)exchange(p, origin.port(), 1024, 1024, buffer);
  std::vector<std::vector<double>> latency(paths.size());
  std::vector<double> cpu_connect(paths.size());
  std::vector<std::pair<double, double>> cpu_before(paths.size()), cpu_after(paths.size());
  std::vector<double> run_before(paths.size());
  for (std::size_t p = 1; p < paths.size(); ++p) {
    cpu_before[p] = cpu_split(paths[p].pid);
    run_before[p] = cpu_seconds(paths[p].pid);
  }
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int i = 0; i < requests; ++i) {
    std::next_permutation(order.begin(), order.end());
    for (std::size_t p : order) {
      auto t0 = Clock::now();
      if (!exchange(paths[p], origin.port(), 1024, 1024, buffer)) {
        std::fprintf(stderr, "%s: a small request failed\n", paths[p].name.c_str());
        return 1;
      }
      latency[p].push_back(micros(Clock::now() - t0));
    }
  }
  for (std::size_t p = 1; p < paths.size(); ++p) {
    cpu_after[p] = cpu_split(paths[p].pid);
    cpu_connect[p] = (cpu_seconds(paths[p].pid) - run_before[p]) * 1e6 / requests;
  }

  // Bulk: interleaved rounds, the first path of a round moving on each time.
  const std::uint64_t bulk = std::uint64_t(gib_tenths) * (std::uint64_t(1) << 30) / 10;
  std::vector<std::vector<double>> rate(paths.size());
  std::vector<double> cpu_bulk(paths.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      std::size_t p = (k + static_cast<std::size_t>(r)) % paths.size();
      double cpu0 = p > 0 ? cpu_seconds(paths[p].pid) : 0;
      auto t0 = Clock::now();
      if (!exchange(paths[p], origin.port(), 16, bulk, buffer)) {
        std::fprintf(stderr, "%s: a bulk transfer failed\n", paths[p].name.c_str());
        return 1;
      }
      double s = micros(Clock::now() - t0) / 1e6;
      rate[p].push_back(double(bulk) / double(1 << 20) / s);
      if (p > 0) cpu_bulk[p] += cpu_seconds(paths[p].pid) - cpu0;
    }
  }
  for (pid_t pid : running) end(pid);
  end(server);

  const double gib_moved = std::max(double(bulk) * rounds / double(std::uint64_t(1) << 30), 1e-9);
  std::printf("bulk %.1f GiB x %d rounds, %d requests of 1 KiB (answer 1 KiB), %d starts\n\n",
              double(bulk) / double(std::uint64_t(1) << 30), rounds, requests, starts);
  std::printf("%-26s %28s %26s %24s %16s %18s\n", "path", "bulk MiB/s min/med/max",
              "request us med/p90", "added us med/p90", "CPU us/conn", "CPU s/GiB");
  const double direct_med = quantile(latency[0], 0.5), direct_p90 = quantile(latency[0], 0.9);
  for (std::size_t p = 0; p < paths.size(); ++p) {
    double med = quantile(latency[p], 0.5), p90 = quantile(latency[p], 0.9);
    std::printf("%-26s %8.0f /%8.0f /%8.0f %12.0f /%8.0f %12.0f /%8.0f", paths[p].name.c_str(),
                quantile(rate[p], 0), quantile(rate[p], 0.5), quantile(rate[p], 1), med, p90,
                med - direct_med, p90 - direct_p90);
    if (p > 0)
      std::printf(" %16.0f %18.3f\n", cpu_connect[p], cpu_bulk[p] / gib_moved);
    else
      std::printf("\n");
  }
  std::printf("\nCPU per connection, user / system (us, in clock ticks):");
  for (std::size_t p = 1; p < paths.size(); ++p)
    std::printf("  %s %.0f / %.0f", paths[p].name.c_str(),
                (cpu_after[p].first - cpu_before[p].first) * 1e6 / requests,
                (cpu_after[p].second - cpu_before[p].second) * 1e6 / requests);
  std::printf("\n");
  std::printf("\n%-26s %26s\n", "client", "start to accept us min/med/max");
  for (std::size_t c = 0; c < clients.size(); ++c)
    std::printf("%-26s %8.0f /%8.0f /%8.0f\n", clients[c].name.c_str(), quantile(started[c], 0),
                quantile(started[c], 0.5), quantile(started[c], 1));

  auto figure = [&](std::size_t p, double MemoryRound::*field, double q) {
    std::vector<double> v;
    for (const MemoryRound& m : memory[p]) v.push_back(m.*field);
    return quantile(v, q);
  };
  if (conns > 0) {
    std::printf("\nmemory: %d connections idle, then 1 MiB each at once, %d rounds\n", conns,
                memory_rounds);
    std::printf("%-26s %30s %30s %30s\n", "client", "idle kB/conn min/med/max",
                "burst peak MB min/med/max", "3 s after MB min/med/max");
    for (std::size_t p = 1; p < paths.size(); ++p) {
      std::printf("%-26s", paths[p].name.c_str());
      for (auto field :
           {&MemoryRound::idle_per_connection_kb, &MemoryRound::burst_peak, &MemoryRound::after})
        std::printf(" %8.1f /%8.1f /%8.1f", figure(p, field, 0), figure(p, field, 0.5),
                    figure(p, field, 1));
      std::printf("\n");
    }
  }

  // Aims: ours (path 1, client 0) over ss-local (path 2, client 1).
  auto added = [&](std::size_t p, double q) {
    return quantile(latency[p], q) - quantile(latency[0], q);
  };
  std::printf("\n| %-44s | %10s | %10s | %5s | %-7s | %s |\n", "figure", "ours", "ss-local",
              "ratio", "aim", "result");
  print_row("added latency, new connection, median (us)", added(1, 0.5), added(2, 0.5), "<= 1.0",
            added(1, 0.5) <= added(2, 0.5));
  print_row("added latency, new connection, p90 (us)", added(1, 0.9), added(2, 0.9), "<= 1.0",
            added(1, 0.9) <= added(2, 0.9));
  print_row("CPU per connection (us)", cpu_connect[1], cpu_connect[2], "<= 1.0",
            cpu_connect[1] <= cpu_connect[2]);
  print_row("start to accept, median (us)", quantile(started[0], 0.5), quantile(started[1], 0.5),
            "<= 1.5", quantile(started[0], 0.5) <= 1.5 * quantile(started[1], 0.5));
  print_row("bulk CPU (s/GiB)", cpu_bulk[1] / gib_moved, cpu_bulk[2] / gib_moved, "<= 0.75",
            cpu_bulk[1] <= 0.75 * cpu_bulk[2]);
  print_row("bulk throughput, median (MiB/s)", quantile(rate[1], 0.5), quantile(rate[2], 0.5),
            ">= 1.0", quantile(rate[1], 0.5) >= quantile(rate[2], 0.5));
  if (conns > 0) {
    auto row = [&](const char* name, double MemoryRound::*field, double bound) {
      double ours = figure(1, field, 0.5), theirs = figure(2, field, 0.5);
      char aim[16];
      std::snprintf(aim, sizeof aim, "<= %.1f", bound);
      print_row(name, ours, theirs, aim, ours <= bound * theirs);
    };
    row("RSS per idle connection, median (kB)", &MemoryRound::idle_per_connection_kb, 1.0);
    row("peak RSS, connection burst, median (MB)", &MemoryRound::burst_peak, 1.2);
    row("RSS 3 s after the burst, median (MB)", &MemoryRound::after, 1.2);
  }
  return 0;
}
