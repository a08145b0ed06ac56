#pragma once

// Helpers for tests that run the real proxy-client.exe: loopback ports,
// Debian's ss-server as the peer, a local HTTP server and a SOCKS5 fetch.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "support/child_run.hpp"
#include "support/listening_port.hpp"

namespace tenvar::testing {

// Lines of `text` that contain `what`.
inline std::size_t lines_with(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
  return n;
}

// Reads every socket in `fds` until its peer ends or resets it, for at most
// `bound`; answers how many are still open then. Closes none.
inline std::size_t wait_all_ended(const std::vector<int>& fds, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<int> open = fds;
  while (!open.empty() && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polled;
    for (int fd : open) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    std::vector<int> still;
    for (const pollfd& p : polled) {
      char chunk[4096];
      ssize_t n = p.revents != 0 ? ::recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT) : 1;
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) still.push_back(p.fd);
    }
    open.swap(still);
  }
  return open.size();
}

// `size` bytes of a fixed pattern that repeats only every 2 KiB, for bodies
// compared whole.
inline std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

inline std::string base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  return out;
}

// A loopback port that was free a moment ago, for programs that take their
// port from their configuration and refuse 0 (proxy-client.exe, Kx.exe);
// start those through start_on_free_port, which retries a lost port.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A loopback port held bound but never listening: connections to it are
// refused, and no other process can take it while this object lives.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

inline bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Polls until something listens on `port`, for at most ten seconds.
inline bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (port_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The log at `path` once `count` of its lines contain `what`, waited for at
// most `bound`; as it stands then, whether or not they came. It is read
// again at each write to it, which inotify reports.
inline std::string wait_for_lines(const std::filesystem::path& path, const std::string& what,
                                  std::size_t count, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // Watched before the first read, so that no write between them is missed.
  // A log not made yet cannot be watched: it is read again every 50 ms.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const bool watching = watch >= 0 && ::inotify_add_watch(watch, path.c_str(), IN_MODIFY) >= 0;
  std::string text = read_file(path);
  while (lines_with(text, what) < count) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!watching) left = std::min(left, std::chrono::milliseconds(50));
    pollfd ready{watching ? watch : -1, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
      alignas(inotify_event) char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    text = read_file(path);
  }
  if (watch >= 0) ::close(watch);
  return text;
}

// Connections ss-server made to localhost:`port` by name, counted in its log.
inline std::size_t ss_server_connects(const std::filesystem::path& log, std::uint16_t port) {
  std::string text = read_file(log);
  std::string needle = "connect to localhost:" + std::to_string(port);
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char k_digits[] = "0123456789abcdef";
    hex.push_back(k_digits[b >> 4]);
    hex.push_back(k_digits[b & 15]);
  }
  return hex;
}

struct SsServer {
  RunningChild child;
  std::uint16_t port = 0;
};

// Debian's ss-server on a loopback port it picks itself (port 0, read back
// from its own listening socket), logging verbosely (to its standard output)
// into a file.
inline std::optional<SsServer> start_ss_server(const std::string& password,
                                               const std::filesystem::path& log) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/ss-server";
  options.args = {
      "-v", "-s", "127.0.0.1", "-p", "0", "-k", password, "-m", "chacha20-ietf-poly1305",
      "-t", "10"};
  auto file = platform::create_truncated(log);
  if (!file) return std::nullopt;
  options.out = platform::ToFile{std::move(*file)};
  options.in = platform::Input::empty;
  options.job_ready = true;
  auto child = platform::spawn(std::move(options));
  if (!child) return std::nullopt;
  RunningChild running(std::move(*child));
  auto port = wait_for_listening_port(static_cast<pid_t>(running.get().pid()));
  if (!port) return std::nullopt;
  return SsServer{std::move(running), *port};
}

// Starts a program that listens on the port it is given: `spawn(port)` starts
// it with its standard error in `err_log` (which the spawn may name). Another test may bind the
// picked port first; such a start ends with "Address already in use" and is
// made again on a fresh port. The child counts as started once it listens
// there itself.
template <class Spawn>
std::optional<std::pair<RunningChild, std::uint16_t>> start_on_free_port(
    Spawn spawn, const std::filesystem::path& err_log) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = free_port();
    std::optional<RunningChild> child = spawn(port);
    if (!child) return std::nullopt;
    if (wait_for_listening_port(static_cast<pid_t>(child->get().pid()), port))
      return std::make_pair(std::move(*child), port);
    std::ifstream in(err_log, std::ios::binary);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (err.find("Address already in use") == std::string::npos) return std::nullopt;
  }
  return std::nullopt;
}

// An HTTP server on a free loopback port, run by a thread of its own.
// httplib's stop() does nothing until its listening loop has begun, and the
// loop would then never end: whoever stops a server waits for this first.
inline void wait_until_running(const httplib::Server& server) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class LocalHttpServer {
 public:
  LocalHttpServer() : port_(0) {}
  httplib::Server& routes() { return server_; }
  void start() {
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_for_port(port_);
    wait_until_running(server_);
  }
  ~LocalHttpServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_;
};

// Serves the first N bytes of `blob` at /bytes/N and starts the server.
inline void serve_bytes(LocalHttpServer& http, const std::string& blob) {
  http.routes().Get(
      R"(/bytes/(\d+))", [&blob](const httplib::Request& req, httplib::Response& res) {
        std::size_t n = std::min<std::size_t>(std::stoull(req.matches[1]), blob.size());
        res.set_content(blob.data(), n, "application/octet-stream");
      });
  http.start();
}

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// A GET through `proxy` (a curl proxy URL), or with none at all when it is
// empty; a POST of `post` when given. With `tunnel`, an HTTP proxy is asked
// for a CONNECT tunnel first.
inline Fetched curl_get(const std::string& url, const std::string& proxy, long timeout_ms,
                        bool tunnel = false, const std::string* post = nullptr) {
  Fetched result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (proxy.empty())
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  else
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (tunnel) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Not a form: a test origin may take a form of a few KiB only.
  curl_slist* octets = post != nullptr
                           ? curl_slist_append(nullptr, "Content-Type: application/octet-stream")
                           : nullptr;
  if (post != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, octets);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
  }
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(octets);
  return result;
}

// A GET through a SOCKS5 front; the name is resolved by the proxy side.
inline Fetched fetch_via_socks(const std::string& url, std::uint16_t socks_port,
                               long timeout_ms = 60'000) {
  return curl_get(url, "socks5h://127.0.0.1:" + std::to_string(socks_port), timeout_ms);
}

}  // namespace tenvar::testing
