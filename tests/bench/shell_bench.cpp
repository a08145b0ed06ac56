// Run by hand under a display-less machine: starts its own Xvfb. Prints
//   start to load event of our page, in our executable and in WebKitGTK's own
//   MiniBrowser on the same page; the median invoke round trip over 1,000
//   sequential calls; the resident memory of our main process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tenvar::e2e::Process;

namespace {

constexpr const char* k_minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json ask(Process& probe, const std::string& request) {
  probe.send_line(request);
  auto line = probe.read_line(60s);
  return line ? json::parse(*line) : json{};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  tenvar::e2e::DesktopSession desktop;
  constexpr int k_runs = 5;
  std::vector<double> ours, theirs;
  std::string page;
  double invoke_median = 0;
  double invoke_mean = 0;
  long rss_kib = 0;

  for (int run = 0; run < k_runs; ++run) {
    double t0 = now_ms();
    Process probe({SHELL_PROBE_PATH}, true);
    json loaded;
    for (int i = 0; i < 600; ++i) {
      loaded = ask(probe, "eval performance.timing.loadEventEnd");
      if (loaded.contains("ok") && loaded["ok"].get<double>() > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    ours.push_back(loaded["ok"].get<double>() - t0);
    if (run == 0) {
      page = ask(probe, "eval document.documentElement.outerHTML")["ok"].get<std::string>();
      // The page's clock is coarsened to whole milliseconds or so, coarser than
      // one call: the 1,000 sequential calls are timed in runs of ten, and the
      // median is taken over those runs' per-call averages.
      json r = ask(probe,
                   "eval (async () => { const t = []; const all = performance.now();"
                   " for (let i = 0; i < 100; i++) { const s = performance.now();"
                   " for (let j = 0; j < 10; j++)"
                   " await window.__TENVAR__.core.invoke('get_vpn_status', {});"
                   " t.push((performance.now() - s) / 10); } t.sort((a, b) => a - b);"
                   " return [t[50], (performance.now() - all) / 1000]; })()");
      invoke_median = r["ok"][0].get<double>();
      invoke_mean = r["ok"][1].get<double>();
      std::ifstream status("/proc/" + std::to_string(probe.pid()) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) rss_kib = std::stol(line.substr(6));
    }
  }

  auto file = desktop.home() / "page.html";
  std::ofstream(file) << "<!DOCTYPE html>" << page
                      << "<script>addEventListener('load', () => document.title = "
                         "'tv-loaded')</script>";
  for (int run = 0; run < k_runs; ++run) {
    double t0 = now_ms();
    Process browser({k_minibrowser, "file://" + file.string()});
    double seen = 0;
    for (int i = 0; i < 3000 && seen == 0; ++i) {
      if (tenvar::e2e::run_tool({"wmctrl", "-l"}).find("tv-loaded") != std::string::npos)
        seen = now_ms();
      else
        std::this_thread::sleep_for(5ms);
    }
    theirs.push_back(seen - t0);
  }

  std::printf("start to load event, ours (median of %d): %.0f ms\n", k_runs, median(ours));
  std::printf("start to load event, MiniBrowser (median of %d, title polled): %.0f ms\n", k_runs,
              median(theirs));
  std::printf(
      "invoke round trip over 1000 sequential calls: median of runs of ten %.3f ms, mean %.3f ms\n",
      invoke_median, invoke_mean);
  std::printf("resident memory of our main process after load: %ld KiB\n", rss_kib);
}
