// Our proxy-client.exe's SOCKS5 front against Debian's ss-local, side by side
// through one ss-server on loopback with the same payload: throughput of a
// large body and the latency a small request gains over a direct fetch. Not a
// test: run it by hand (build/tests/bench/companion_bench [MiB] [requests]).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "commands/proxy_config.hpp"
#include "companion_support.hpp"
#include "support/scoped_tmpdir.hpp"

namespace {

using namespace tenvar::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const k_password = "bench-pass";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(0.9 * double(v.size() - 1))];
}

// One GET on a fresh connection; through the SOCKS5 front on `socks_port`, or direct when 0.
bool fetch(const std::string& url, std::uint16_t socks_port, std::size_t expect) {
  if (socks_port == 0) {
    httplib::Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    auto res = client.Get(url.substr(url.find('/', 7)));
    return res && res->body.size() == expect;
  }
  auto fetched = fetch_via_socks(url, socks_port);
  if (fetched.code != CURLE_OK)
    std::fprintf(stderr, "port %u: %s\n", socks_port, curl_easy_strerror(fetched.code));
  return fetched.code == CURLE_OK && fetched.body.size() == expect;
}

struct Front {
  const char* name;
  std::uint16_t port;
};

std::optional<RunningChild> start_ours(std::uint16_t port, std::uint16_t ss_port) {
  tenvar::commands::ProxyManager manager;
  tenvar::commands::Settings settings{
      {"vpn_mode", "proxy"},        {"local_port", std::to_string(port)},
      {"remote_host", "127.0.0.1"}, {"remote_port", std::to_string(ss_port)},
      {"key_auth", k_password},     {"level", "ERROR"}};
  auto written = tenvar::commands::write_proxy_config({settings}, manager);
  if (!written) return std::nullopt;
  tenvar::platform::SpawnOptions options;
  options.program = PROXY_CLIENT_PATH;
  options.args = {"-config", (*written)["path"].get<std::string>()};
  options.in = tenvar::platform::Input::empty;
  auto child = tenvar::platform::spawn(std::move(options));
  if (!child) return std::nullopt;
  RunningChild running(std::move(*child));
  if (!wait_for_port(port)) return std::nullopt;
  return running;
}

std::optional<RunningChild> start_ss_local(std::uint16_t port, std::uint16_t ss_port) {
  tenvar::platform::SpawnOptions options;
  options.program = "/usr/bin/ss-local";
  options.args = {"-s", "127.0.0.1", "-p", std::to_string(ss_port),
                  "-b", "127.0.0.1", "-l", std::to_string(port),
                  "-k", k_password,  "-m", "chacha20-ietf-poly1305"};
  options.in = tenvar::platform::Input::empty;
  auto file = tenvar::platform::create_truncated(fs::temp_directory_path() / "ss-local.log");
  if (!file) return std::nullopt;
  options.out = tenvar::platform::ToFile{std::move(*file)};
  auto child = tenvar::platform::spawn(std::move(options));
  if (!child) return std::nullopt;
  RunningChild running(std::move(*child));
  if (!wait_for_port(port)) return std::nullopt;
  return running;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 300;
  ScopedTmpdir tmp;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string blob(mib * 1024 * 1024, '\0');
  std::mt19937_64 gen(7);
  for (auto& c : blob) c = static_cast<char>(gen());
  LocalHttpServer http;
  http.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(blob.data(), blob.size(), "application/octet-stream");
  });
  http.routes().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  http.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port());

  const std::uint16_t ss_port = free_port();
  auto server = start_ss_server(ss_port, k_password, tmp.path() / "ss-server.log");
  const std::uint16_t ours_port = free_port();
  auto ours = start_ours(ours_port, ss_port);
  const std::uint16_t theirs_port = free_port();
  auto theirs = start_ss_local(theirs_port, ss_port);
  if (!server || !ours || !theirs) {
    std::fprintf(stderr, "could not start ss-server, proxy-client.exe or ss-local\n");
    return 1;
  }

  const Front fronts[] = {{"proxy-client.exe", ours_port}, {"ss-local", theirs_port}};
  double throughput[2] = {};
  double added[2] = {};

  // Latency: direct first as the baseline, then each front; rounds interleaved.
  std::vector<double> direct_ms;
  std::vector<double> front_ms[2];
  for (int i = 0; i < requests; ++i) {
    auto t0 = Clock::now();
    if (!fetch(base + "/small", 0, 4)) return 1;
    direct_ms.push_back(1000 * seconds(Clock::now() - t0));
    for (int f = 0; f < 2; ++f) {
      t0 = Clock::now();
      if (!fetch(base + "/small", fronts[f].port, 4)) {
        std::fprintf(stderr, "%s: small fetch failed\n", fronts[f].name);
        return 1;
      }
      front_ms[f].push_back(1000 * seconds(Clock::now() - t0));
    }
  }
  // Throughput: three alternating rounds each, best kept.
  for (int round = 0; round < 3; ++round) {
    for (int f = 0; f < 2; ++f) {
      auto t0 = Clock::now();
      if (!fetch(base + "/big", fronts[f].port, blob.size())) {
        std::fprintf(stderr, "%s: large fetch failed\n", fronts[f].name);
        return 1;
      }
      throughput[f] = std::max(throughput[f], double(mib) / seconds(Clock::now() - t0));
    }
  }

  std::printf("payload %zu MiB, %d small requests, direct median %.3f ms\n", mib, requests,
              median(direct_ms));
  for (int f = 0; f < 2; ++f) {
    added[f] = median(front_ms[f]) - median(direct_ms);
    std::printf("%-17s throughput %8.1f MiB/s   request median %.3f ms (p90 %.3f), added %.3f ms\n",
                fronts[f].name, throughput[f], median(front_ms[f]), p90(front_ms[f]), added[f]);
  }
  std::printf("ratio ours/ss-local: throughput %.2f, added latency %.2f\n",
              throughput[0] / throughput[1], added[0] / added[1]);
  curl_global_cleanup();
  return 0;
}
