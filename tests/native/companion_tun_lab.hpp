#pragma once

// Two network namespaces of the test's own, joined by a veth pair in
// 198.18.0.0/15: "server" runs Debian's ss-server (TCP and UDP), an HTTP
// origin and a DNS stub; "client" runs proxy-client.exe in vpn mode.
//
//   client c0 198.18.0.1/30, default via 198.18.0.2
//   server s0 198.18.0.2/30 (ss-server on 8388), and on lo:
//     198.18.1.1 origin + DNS stub, reached through the tunnel
//     198.18.2.1 origin in a bypassed range
//     198.18.3.1 origin that the DNS stub names for *.direct.test
//     198.18.4.1 TLS listener for the ClientHello cases

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "commands/proxy_config.hpp"
#include "companion_support.hpp"

namespace tenvar::testing {

inline const char* const k_lab_password = "tun-lab-pass";
inline constexpr std::uint16_t k_lab_ss_port = 8388;
inline constexpr std::uint16_t k_lab_http_port = 8080;
inline constexpr std::uint16_t k_lab_tls_port = 8443;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline ToolRun run_tool(const char* program, std::vector<std::string> args) {
  auto captured = run_captured(program, std::move(args));
  if (!captured) return {};
  return {captured->status, captured->out, captured->err};
}

inline ToolRun ip(std::vector<std::string> args) {
  return run_tool("/usr/sbin/ip", std::move(args));
}

// Runs `f` on a thread of its own that has entered the namespace.
template <class F>
auto in_netns(const std::string& name, F f) -> decltype(f()) {
  std::optional<decltype(f())> result;
  std::thread thread([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      result.emplace();
      return;
    }
    ::close(fd);
    result.emplace(f());
  });
  thread.join();
  return std::move(*result);
}

inline bool enter_netns(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// A thread that lives in a namespace and runs `serve` until `stop`.
class NsThread {
 public:
  NsThread() = default;
  void start(const std::string& netns, std::function<void(std::atomic<bool>&)> serve) {
    thread_ = std::thread([this, netns, serve = std::move(serve)] {
      if (enter_netns(netns)) serve(stop_);
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~NsThread() { stop(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// HTTP on 0.0.0.0:8080 of the server namespace: /bytes/N serves the first N
// bytes of the blob, /peer answers the address the request came from. Every
// request's peer is recorded by path.
class LabOrigin {
 public:
  explicit LabOrigin(std::size_t blob_size) : blob_(blob_size, '\0') {
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= blob_.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(blob_.data() + i, &v, 8);
    }
    server_.Get(R"(/bytes/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::size_t n = std::min<std::size_t>(std::stoull(req.matches[1]), blob_.size());
      res.set_content(blob_.data(), n, "application/octet-stream");
    });
    server_.Get("/peer", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(req.remote_addr, "text/plain");
    });
  }
  bool start(const std::string& netns) {
    std::promise<bool> bound;
    auto ready = bound.get_future();
    thread_ = std::thread([&, netns] {
      bool ok = enter_netns(netns) && server_.bind_to_port("0.0.0.0", k_lab_http_port);
      bound.set_value(ok);
      if (ok) server_.listen_after_bind();
    });
    if (!ready.get()) return false;
    wait_until_running(server_);
    return true;
  }
  ~LabOrigin() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& blob() const { return blob_; }
  std::string peer_of(const std::string& path) {
    std::lock_guard lock(mutex_);
    return peers_[path];
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    peers_[req.path] = req.remote_addr;
  }
  std::string blob_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> peers_;
};

// A DNS stub on UDP 53 of the server namespace. "peer.test" resolves to the
// address the query came from; any name under "direct.test" to 198.18.3.1;
// everything else is NXDOMAIN.
inline void serve_dns_stub(std::atomic<bool>& stop) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  timeval tick{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  while (!stop) {
    std::uint8_t q[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 17) continue;
    std::string name;
    std::size_t at = 12;
    while (at < static_cast<std::size_t>(n) && q[at] != 0) {
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
      at += q[at] + 1u;
    }
    std::size_t question_end = at + 5;
    if (question_end > static_cast<std::size_t>(n)) continue;
    std::vector<std::uint8_t> r(q, q + question_end);
    r[2] = 0x84;  // response, authoritative
    r[3] = 0x00;
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    std::uint32_t answer = 0;
    if (name == "peer.test")
      answer = from.sin_addr.s_addr;
    else if (name == "direct.test" || name.ends_with(".direct.test"))
      answer = htonl(0xC6120301);  // 198.18.3.1
    if (answer == 0) {
      r[3] = 0x03;
    } else {
      r[7] = 1;
      std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 44, 0, 4};
      r.insert(r.end(), std::begin(rr), std::end(rr));
      auto* a = reinterpret_cast<const std::uint8_t*>(&answer);
      r.insert(r.end(), a, a + 4);
    }
    ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  ::close(fd);
}

// Accepts TCP on `port` until `stop`, waking every 100 ms to look, and hands
// each connection (with its peer) to `serve`, which closes nothing: the loop
// closes the connection after it.
template <typename Serve>
void serve_tcp_connections(std::atomic<bool>& stop, std::uint16_t port, Serve serve) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  timeval tick{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  while (!stop) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int c = ::accept(fd, reinterpret_cast<sockaddr*>(&from), &len);
    if (c < 0) continue;
    serve(c, from);
    ::close(c);
  }
  ::close(fd);
}

// Accepts TCP on 8443 and records each connection's peer, then closes it.
inline void serve_tls_listener(std::atomic<bool>& stop, std::mutex& mutex,
                               std::vector<std::string>& peers) {
  serve_tcp_connections(stop, k_lab_tls_port, [&](int, const sockaddr_in& from) {
    char text[INET_ADDRSTRLEN]{};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard lock(mutex);
    peers.emplace_back(text);
  });
}

// Accepts TCP on `port`; each connection sends a 64-bit length and that many
// bytes, and gets the SHA-256 (hex) of them back (the tunnel server carries
// no half-close, so the length marks the end).
inline void serve_digest_sink(std::atomic<bool>& stop, std::uint16_t port) {
  serve_tcp_connections(stop, port, [](int c, const sockaddr_in&) {
    timeval wait{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    std::uint64_t length = 0;
    if (::recv(c, &length, sizeof length, MSG_WAITALL) == sizeof length) {
      char chunk[65536];
      while (got.size() < length) {
        ssize_t n = ::recv(c, chunk, std::min<std::uint64_t>(sizeof chunk, length - got.size()), 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
      }
    }
    std::string digest = sha256_hex(got);
    (void)::send(c, digest.data(), digest.size(), MSG_NOSIGNAL);
  });
}

// Accepts TCP on `port`; each connection sends bytes until it shuts down its
// sending side, and gets the SHA-256 (hex) of them back and then the bytes
// themselves, then the close.
inline void serve_digest_until_eof(std::atomic<bool>& stop, std::uint16_t port) {
  serve_tcp_connections(stop, port, [](int c, const sockaddr_in&) {
    timeval wait{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    char chunk[65536];
    ssize_t n = 0;
    while ((n = ::recv(c, chunk, sizeof chunk, 0)) > 0)
      got.append(chunk, static_cast<std::size_t>(n));
    if (n == 0) {
      std::string answer = sha256_hex(got) + got;
      for (std::size_t sent = 0; sent < answer.size();) {
        ssize_t k = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += static_cast<std::size_t>(k);
      }
    }
  });
}

// A TCP connection to ip:port from the calling thread's namespace, each
// send and receive bounded at 30 s; -1 when it could not be made.
// Accepts one connection on `port` and ends its side of it at once, with a
// small receive buffer so that a relay soon holds what it cannot write; the
// connection, or -1 when `stop` came first.
inline int accept_one_half_closed(std::atomic<bool>& stop, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  timeval tick{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  int c = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0)
    while (!stop && c < 0) c = ::accept(fd, nullptr, nullptr);
  ::close(fd);
  if (c >= 0) ::shutdown(c, SHUT_WR);
  return c;
}

// The client's command line prefix that fills freed memory, so that a reach
// for it shows (also under the sanitizer, whose own options are kept).
inline std::vector<std::string> filling_freed_memory() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"/usr/bin/env", "MALLOC_PERTURB_=165",
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
              "max_free_fill_size=4096:free_fill_byte=165"};
}

inline int connect_bounded(const std::string& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_whole(int fd, const std::string& out) {
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `body` to host:port, through a SOCKS5 front on 127.0.0.1:socks_port
// when that is not 0, shuts down the sending side and reads the answer to
// its end; empty when anything failed.
inline std::string send_shut_for_answer(const std::string& host, std::uint16_t port,
                                        const std::string& body, std::uint16_t socks_port = 0) {
  int fd = socks_port != 0 ? connect_bounded("127.0.0.1", socks_port) : connect_bounded(host, port);
  if (fd < 0) return {};
  bool ok = true;
  if (socks_port != 0) {
    std::string hello("\x05\x01\x00", 3), request("\x05\x01\x00\x01", 4);
    in_addr ip{};
    ::inet_pton(AF_INET, host.c_str(), &ip);
    request.append(reinterpret_cast<const char*>(&ip), 4);
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    char reply[10];
    ok = send_whole(fd, hello) && ::recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[1] == 0 &&
         send_whole(fd, request) && ::recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0;
  }
  std::string answer;
  if (ok && send_whole(fd, body) && ::shutdown(fd, SHUT_WR) == 0) {
    char chunk[65536];
    for (ssize_t n = 0; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Sends `body` behind its length to host:port from the calling thread's
// namespace and returns the answer; empty when anything failed.
inline std::string send_for_answer(const std::string& host, std::uint16_t port,
                                   const std::string& body) {
  int fd = connect_bounded(host, port);
  if (fd < 0) return {};
  std::uint64_t length = body.size();
  std::string out(reinterpret_cast<const char*>(&length), sizeof length);
  out += body;
  std::string answer;
  if (send_whole(fd, out)) {
    char chunk[64];
    while (answer.size() < 64) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// One A query from the calling thread's namespace; the answer's address.
inline std::optional<std::string> dns_query(const std::string& server, const std::string& name) {
  std::vector<std::uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  std::string dotted = name + ".";
  for (std::size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1) {
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
             dotted.begin() + static_cast<std::ptrdiff_t>(dot));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 3 && !answer; ++attempt) {
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint8_t r[512];
    ssize_t n = ::recv(fd, r, sizeof r, 0);
    if (n < static_cast<ssize_t>(q.size()) + 16 || r[0] != 0x12 || r[1] != 0x34 || r[7] != 1)
      continue;
    char text[INET_ADDRSTRLEN]{};
    ::inet_ntop(AF_INET, r + n - 4, text, sizeof text);
    answer = text;
  }
  ::close(fd);
  return answer;
}

// A plain GET from the calling thread's namespace.
inline Fetched fetch_plain(const std::string& url, long timeout_ms = 60'000) {
  return curl_get(url, "", timeout_ms);
}

inline std::string lab_url(const std::string& host, const std::string& path) {
  return "http://" + host + ":" + std::to_string(k_lab_http_port) + path;
}

class LabNetns {
 public:
  explicit LabNetns(std::string name) : name_(std::move(name)) {
    auto added = ip({"netns", "add", name_});
    ok_ = added.status == 0;
    error_ = added.err;
  }
  ~LabNetns() {
    if (ok_) (void)ip({"netns", "del", name_});
  }
  LabNetns(const LabNetns&) = delete;
  LabNetns& operator=(const LabNetns&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// The names live in one folder for the whole machine, and in a PID namespace
// every test is process 1: a random part keeps two runs apart.
inline std::string unique_lab_name(const char* role) {
  static const std::string run = [] {
    std::random_device random;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", random());
    return std::string(text);
  }();
  static std::atomic<int> serial{0};
  return "tvlab-" + run + "-" + std::to_string(serial++) + "-" + role;
}

class TunLab {
 public:
  TunLab() : client_(unique_lab_name("c")), server_(unique_lab_name("s")) {
    if (!client_.ok() || !server_.ok()) {
      error_ =
          "cannot create network namespaces (run as root): " + client_.error() + server_.error();
      return;
    }
    const std::string& c = client_.name();
    const std::string& s = server_.name();
    // Without duplicate address detection the link-local routes settle at once.
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "exec", c, "sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"},
        {"link", "add", "c0", "netns", c, "type", "veth", "peer", "name", "s0", "netns", s},
        {"-n", c, "link", "set", "lo", "up"},
        {"-n", c, "addr", "add", "198.18.0.1/30", "dev", "c0"},
        {"-n", c, "link", "set", "c0", "up"},
        {"-n", c, "route", "add", "default", "via", "198.18.0.2"},
        {"-n", s, "link", "set", "lo", "up"},
        {"-n", s, "addr", "add", "198.18.0.2/30", "dev", "s0"},
        {"-n", s, "link", "set", "s0", "up"},
        {"-n", s, "addr", "add", "198.18.1.1/32", "dev", "lo"},
        {"-n", s, "addr", "add", "198.18.2.1/32", "dev", "lo"},
        {"-n", s, "addr", "add", "198.18.3.1/32", "dev", "lo"},
        {"-n", s, "addr", "add", "198.18.4.1/32", "dev", "lo"},
    };
    for (const auto& step : steps) {
      auto run = ip(step);
      if (run.status != 0) {
        error_ = "ip";
        for (const auto& a : step) error_ += " " + a;
        error_ += ": " + run.err;
        return;
      }
    }
    // The routes before a run are compared with those after: wait until the
    // kernel has added its IPv6 link-local ones.
    if (std::filesystem::exists("/proc/sys/net/ipv6") && !wait_routes([](const std::string& r) {
          return r.find("fe80::/64 dev c0") != std::string::npos &&
                 r.find("dev c0 table local") != std::string::npos &&
                 r.find("local fe80") != std::string::npos;
        })) {
      error_ = "the client namespace's IPv6 link-local routes did not settle";
      return;
    }
    ready_ = true;
  }

  // Empty when the lab stands; else why not.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& client() const { return client_.name(); }
  [[nodiscard]] const std::string& server() const { return server_.name(); }

  // Every route of the client namespace, both families, all tables.
  [[nodiscard]] std::string client_routes() const {
    return ip({"-n", client(), "route", "show", "table", "all"}).out +
           ip({"-n", client(), "-6", "route", "show", "table", "all"}).out;
  }
  [[nodiscard]] std::string client_links() const {
    return ip({"-n", client(), "-o", "link", "show"}).out;
  }

  // `extra`: further arguments of ss-server's own.
  std::optional<RunningChild> start_ss_server(const std::filesystem::path& log, bool verbose = true,
                                              const std::vector<std::string>& extra = {}) {
    platform::SpawnOptions options;
    options.program = "/usr/sbin/ip";
    options.args = {"netns",  "exec",
                    server(), "/usr/bin/ss-server",
                    "-v",     "-u",
                    "-s",     "198.18.0.2",
                    "-p",     std::to_string(k_lab_ss_port),
                    "-k",     k_lab_password,
                    "-m",     "chacha20-ietf-poly1305",
                    "-t",     "30"};
    if (!verbose) options.args.erase(options.args.begin() + 4);  // the "-v"
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    auto file = platform::create_truncated(log);
    if (!file) return std::nullopt;
    options.out = platform::ToFile{std::move(*file)};
    options.in = platform::Input::empty;
    auto child = platform::spawn(std::move(options));
    if (!child) return std::nullopt;
    RunningChild running(std::move(*child));
    for (int i = 0; i < 200; ++i) {
      if (in_netns(server(), [] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(k_lab_ss_port);
            ::inet_pton(AF_INET, "198.18.0.2", &a.sin_addr);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            return ok;
          }))
        return running;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // proxy-client.exe in the client namespace, behind `wrapper` (e.g. setpriv).
  std::optional<RunningChild> start_client(const std::filesystem::path& ini,
                                           const std::filesystem::path& err_log,
                                           std::vector<std::string> wrapper = {}) {
    std::vector<std::string> args = {"netns", "exec", client()};
    args.insert(args.end(), wrapper.begin(), wrapper.end());
    args.insert(args.end(), {PROXY_CLIENT_PATH, "-config", ini.string()});
    return spawn_err_logged("/usr/sbin/ip", std::move(args), err_log);
  }

  // Polls the client's routes until `want` holds, for at most ten seconds.
  bool wait_routes(const std::function<bool(const std::string&)>& want) const {
    for (int i = 0; i < 200; ++i) {
      if (want(client_routes())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool wait_device_up() const {
    return wait_routes([](const std::string& r) {
      return r.find("0.0.0.0/1 dev tun0") != std::string::npos &&
             r.find("128.0.0.0/1 dev tun0") != std::string::npos;
    });
  }

 private:
  LabNetns client_;
  LabNetns server_;
  std::string error_;
  bool ready_ = false;
};

// proxy_config.ini as the application writes it, for the lab's server.
inline std::filesystem::path write_lab_ini(const std::filesystem::path& folder,
                                           commands::Settings settings) {
  settings.emplace("vpn_mode", "vpn");
  settings.emplace("remote_host", "198.18.0.2");
  settings.emplace("remote_port", std::to_string(k_lab_ss_port));
  settings.emplace("key_auth", k_lab_password);
  settings.emplace("level", "DEBUG");
  settings.emplace("connection", "10");
  std::filesystem::create_directories(folder);
  auto path = folder / "proxy_config.ini";
  std::ofstream(path, std::ios::binary) << commands::render_proxy_config(settings);
  return path;
}

// The processes whose parent is `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// A PID and mount namespace of the test's own inside a network namespace,
// where /proc shows only its processes and /dev/net/tun is open to every
// user, as on a desktop. Its first process reaps what is handed to it; when
// the object goes, that process ends and the kernel ends every other one.
class PidNamespace {
 public:
  // `scratch`: an empty folder for the device node's own file system.
  PidNamespace(const std::string& netns, const std::filesystem::path& scratch) {
    // A process started inside through a starter outside it (nsenter) comes
    // to us when the starter ends first, rather than to whatever runs the
    // tests, which might never reap it; the first process waits for that.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int control[2];
    int report[2];
    if (::pipe2(control, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const std::string node = (scratch / "tun").string();
    const std::string folder = scratch.string();
    init_ = in_netns(netns, [&]() -> pid_t {
      // Only this thread's later children are in the new namespaces.
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return -1;
      const pid_t pid = ::fork();
      if (pid != 0) return pid;
      // The namespace's first process: system calls only from here on.
      ::close(control[1]);
      ::close(report[0]);
      const bool ok =
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
          ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") == 0 &&
          ::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(10, 200)) == 0 &&
          ::chmod(node.c_str(), 0666) == 0 &&
          ::mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) == 0;
      const char byte = ok ? 1 : 0;
      (void)::write(report[1], &byte, 1);
      if (!ok) ::_exit(1);
      for (;;) {
        pollfd watched{control[0], POLLIN, 0};
        const int ready = ::poll(&watched, 1, 50);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (ready > 0) ::_exit(0);  // the test let go
      }
    });
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    char byte = 0;
    ready_ = init_ > 0 && ::read(report[0], &byte, 1) == 1 && byte == 1;
    ::close(report[0]);
    if (ready_) ns_ = namespace_of(init_);
  }
  ~PidNamespace() {
    if (control_ >= 0) ::close(control_);
    end();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  PidNamespace(const PidNamespace&) = delete;
  PidNamespace& operator=(const PidNamespace&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  // Its first process, as this process sees it.
  [[nodiscard]] pid_t init() const { return init_; }

  struct Process {
    pid_t pid = 0;  // as this process sees it
    pid_t parent = 0;
    std::string name;  // comm
  };
  // Its processes that have not ended, the first one left out.
  [[nodiscard]] std::vector<Process> processes() const {
    std::vector<Process> out;
    for (pid_t pid : members()) {
      const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      const auto open = stat.find('(');
      const auto close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (state == 'Z' || state == 'X') continue;
      out.push_back({pid, parent, stat.substr(open + 1, close - open - 1)});
    }
    return out;
  }
  [[nodiscard]] std::vector<Process> named(const std::string& comm) const {
    auto all = processes();
    std::erase_if(all, [&](const Process& p) { return p.name != comm; });
    return all;
  }

 private:
  static std::string namespace_of(pid_t pid) {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec);
    return ec ? std::string() : link.string();
  }
  // Every running process in it but the first.
  [[nodiscard]] std::vector<pid_t> members() const {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const auto pid = static_cast<pid_t>(std::stoi(name));
      if (pid != init_ && namespace_of(pid) == ns_) out.push_back(pid);
    }
    return out;
  }
  void end() {
    if (init_ <= 0) return;
    ::kill(init_, SIGKILL);
    // The first process ends only once every process of the namespace is
    // reaped, and those whose starter outside it ended came to us.
    // (An ended process has no namespace links left: its depth tells.)
    const std::size_t ours = depth(::getpid());
    while (::waitpid(init_, nullptr, WNOHANG) == 0) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const auto pid = static_cast<pid_t>(std::stoi(name));
        if (depth(pid) > ours) ::waitpid(pid, nullptr, WNOHANG);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // How many PID namespaces deep `pid` lives.
  static std::size_t depth(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("\nNSpid:");
    if (at == std::string::npos) return 0;
    std::istringstream ids(status.substr(at + 8, status.find('\n', at + 1) - at - 8));
    std::size_t n = 0;
    for (pid_t id; ids >> id;) ++n;
    return n;
  }

  pid_t init_ = -1;
  int control_ = -1;
  bool ready_ = false;
  std::string ns_;
};

// Polls, for at most ten seconds, until `done`.
template <class F>
bool within_ten_seconds(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace tenvar::testing
