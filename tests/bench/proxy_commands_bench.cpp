// Whole-command latencies of the tunnel client road with the real
// proxy-client.exe beside the bench: generate + start until the client's
// SOCKS5 front accepts a connection (not merely until the process exists),
// and stop. Not a test: run it by hand
// (build/tests/bench/proxy_commands_bench [rounds]).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analytics/session_events.hpp"
#include "commands/proxy_config.hpp"
#include "commands/proxy_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Process control alone is measured; analytics would add its own file writes.
class NoAnalytics final : public tenvar::analytics::SessionEvents {
 public:
  void start_session(const std::string&, const std::string&, const std::string&,
                     const std::filesystem::path&) override {}
  void end_session(const std::string&, std::optional<std::int32_t>) override {}
  void report_crash(std::int32_t) override {}
};

// Converts to a double count of microseconds, so fractions below one microsecond are kept rather
// than truncated.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Binds a socket to loopback port 0, reads back the port the kernel assigned, then closes the
// socket and returns that number.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True only when a TCP connect to the loopback port completes; the socket is closed in both cases,
// so each probe is a fresh connection.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Takes the samples by value, so sorting leaves the caller's vector untouched; at(q) picks index
// floor(q*(n-1)), e.g. with 100 samples p90 is index 89 and the median index 49.
void report(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * double(samples.size() - 1))];
  };
  std::printf("%-40s n=%zu  median %8.0f us  p90 %8.0f us  max %8.0f us\n", name, samples.size(),
              at(0.5), at(0.9), samples.back());
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 100 rounds; atoi yields 0 for a non-numeric argument.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  // A per-process directory, exported as TMPDIR, holds whatever the started client writes to
  // temporary files, and is removed after reporting.
  auto dir =
      std::filesystem::temp_directory_path() / ("tenvar-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);

  tenvar::commands::ProxyManager manager;
  tenvar::vpn_manager::VpnManager vpn;
  NoAnalytics analytics;
  // One front port serves every round, so each round's start must bind the port the previous stop
  // released.
  const std::uint16_t front = free_port();
  tenvar::commands::VpnSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::to_string(free_port());  // nothing listens: only the front is timed
  settings.key = "bench-pass";
  settings.proxy = true;
  settings.proxyPort = std::to_string(front);
  settings.mode = "proxy";

  // Per-round samples in microseconds, one vector per reported figure.
  std::vector<double> spawned, accepting, down;
  for (int i = 0; i < rounds; ++i) {
    // t0 precedes config generation, so both start figures include writing the config.
    auto t0 = Clock::now();
    auto written = tenvar::commands::generate_proxy_config(
        tenvar::commands::ProxyConfig{{{"vpn_mode", "proxy"},
                                       {"local_port", settings.proxyPort},
                                       {"remote_host", settings.host},
                                       {"remote_port", settings.port},
                                       {"key_auth", settings.key},
                                       {"level", "ERROR"}}},
        manager);
    // A failed generate or start ends the whole run with exit code 1, printing whichever error
    // came first.
    auto started = tenvar::commands::start_proxy_client(settings, manager, vpn, analytics);
    if (!written || !started) {
      std::fprintf(stderr, "round %d failed: %s\n", i,
                   !written ? written.error().c_str() : started.error().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    // Polls every 50 microseconds and gives up after 10 seconds past t1, or as soon as the status
    // reports the client no longer running.
    while (!accepts(front)) {
      if (Clock::now() - t1 > std::chrono::seconds(10) ||
          !tenvar::commands::get_proxy_status(manager, analytics)["running"].get<bool>()) {
        std::fprintf(stderr, "round %d: the front never accepted\n", i);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    auto t2 = Clock::now();
    (void)tenvar::commands::stop_proxy_client(manager, vpn, analytics);
    auto t3 = Clock::now();
    // "spawned" ends when start returns; "accepting" runs from t0 until the first successful
    // connect; "down" covers only the stop call.
    spawned.push_back(micros(t1 - t0));
    accepting.push_back(micros(t2 - t0));
    down.push_back(micros(t3 - t2));
  }
  report("generate + start (process exists)", spawned);
  report("generate + start until the front accepts", accepting);
  report("stop", down);
  std::filesystem::remove_all(dir);
  return 0;
}
