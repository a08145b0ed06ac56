// Whole-command latencies of the tunnel client road with the fake client:
// generate + start + first "running" status, and stop. Not a test: run it
// by hand (build/tests/bench/proxy_commands_bench [rounds]).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * double(samples.size() - 1))];
  };
  std::printf("%-34s n=%zu  median %8.0f us  p90 %8.0f us  max %8.0f us\n", name, samples.size(),
              at(0.5), at(0.9), samples.back());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  auto dir = std::filesystem::temp_directory_path() / "tenvar-bench";
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);

  tenvar::commands::ProxyManager manager;
  tenvar::vpn_manager::VpnManager vpn;
  NoAnalytics analytics;
  tenvar::commands::VpnSettings settings;
  settings.host = "192.0.2.1";
  settings.mode = "vpn";

  std::vector<double> up, down;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto written = tenvar::commands::generate_proxy_config(
        tenvar::commands::ProxyConfig{{{"remote_host", "192.0.2.1"}}}, manager);
    auto started = tenvar::commands::start_proxy_client(settings, manager, vpn, analytics);
    if (!written || !started) {
      std::fprintf(stderr, "round %d failed: %s\n", i,
                   !written ? written.error().c_str() : started.error().c_str());
      return 1;
    }
    while (!tenvar::commands::get_proxy_status(manager, analytics)["running"].get<bool>()) {
    }
    auto t1 = Clock::now();
    (void)tenvar::commands::stop_proxy_client(manager, vpn, analytics);
    auto t2 = Clock::now();
    up.push_back(micros(t1 - t0));
    down.push_back(micros(t2 - t1));
  }
  report("generate + start + running status", up);
  report("stop", down);
  std::filesystem::remove_all(dir);
  return 0;
}
