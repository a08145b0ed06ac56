// The tunnel device against the SOCKS5 front of the same proxy-client.exe,
// over the same Debian ss-server, in one run (as root, in namespaces of its
// own). Usage: tun_bench [MiB] [requests]
//   throughput: one fetch of MiB through each path, best of three
//   latency: requests small fetches, each on a new connection; the added
//   latency is the median less that of a direct fetch (a bypassed range)

#include <algorithm>
#include <cstdio>

#include "companion_tun_lab.hpp"
#include "support/scoped_tmpdir.hpp"

using namespace tenvar::testing;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Path {
  const char* name;
  std::function<Fetched(const std::string& url)> fetch;
  std::string host;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int requests = argc > 2 ? std::stoi(argv[2]) : 200;
  ScopedTmpdir tmp;
  TunLab lab;
  if (!lab.ready()) {
    std::fprintf(stderr, "tun_bench: %s\n", lab.error().c_str());
    return 1;
  }
  LabOrigin origin(mib * 1024 * 1024);
  if (!origin.start(lab.server())) return 1;
  auto ss = lab.start_ss_server(tmp.path() / "ss-server.log");
  if (!ss) return 1;
  auto ini = write_lab_ini(
      tmp.path() / "run",
      {{"local_port", "1080"}, {"level", "WARN"}, {"bypass", R"(["198.18.2.0/24"])"}});
  auto client = lab.start_client(ini, tmp.path() / "run" / "proxy_stderr.log");
  if (!client || !lab.wait_device_up()) {
    std::fprintf(stderr, "tun_bench: the client did not come up\n");
    return 1;
  }
  const std::vector<Path> paths = {
      {"device", [](const std::string& url) { return fetch_plain(url); }, "198.18.1.1"},
      {"SOCKS5 front", [](const std::string& url) { return fetch_via_socks(url, 1080); },
       "198.18.1.1"},
      {"direct", [](const std::string& url) { return fetch_plain(url); }, "198.18.2.1"},
  };
  std::printf("%zu MiB, %d requests\n%-14s %12s %14s %14s\n", mib, requests, "path", "MiB/s",
              "median ms", "p90 ms");
  double direct_median = 0;
  std::vector<std::pair<std::string, double>> medians;
  double device_rate = 0, front_rate = 0;
  for (const Path& path : paths) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
      auto start = Clock::now();
      auto got = in_netns(lab.client(), [&] {
        return path.fetch(lab_url(path.host, "/bytes/" + std::to_string(mib * 1024 * 1024)));
      });
      double took = seconds_since(start);
      if (got.code != CURLE_OK || got.body != origin.blob()) {
        std::fprintf(stderr, "tun_bench: %s fetch failed\n", path.name);
        return 1;
      }
      best = std::max(best, static_cast<double>(mib) / took);
    }
    std::vector<double> ms;
    in_netns(lab.client(), [&] {
      for (int i = 0; i < requests; ++i) {
        auto start = Clock::now();
        auto got = path.fetch(lab_url(path.host, "/bytes/1"));
        if (got.code == CURLE_OK) ms.push_back(seconds_since(start) * 1000);
      }
      return 0;
    });
    std::sort(ms.begin(), ms.end());
    double median = ms.empty() ? 0 : ms[ms.size() / 2];
    double p90 = ms.empty() ? 0 : ms[ms.size() * 9 / 10];
    std::printf("%-14s %12.1f %14.3f %14.3f\n", path.name, best, median, p90);
    if (std::string(path.name) == "device") device_rate = best;
    if (std::string(path.name) == "SOCKS5 front") front_rate = best;
    if (std::string(path.name) == "direct") direct_median = median;
    medians.emplace_back(path.name, median);
  }
  std::printf("device / front throughput: %.2fx (aim >= 0.8x)\n", device_rate / front_rate);
  for (const auto& [name, median] : medians)
    if (name != "direct")
      std::printf("added latency, %s: %.3f ms\n", name.c_str(), median - direct_median);
  ::kill(static_cast<pid_t>(client->get().pid()), SIGTERM);
  (void)client->get().wait();
  return 0;
}
