// Run by hand under a display-less machine: starts its own Xvfb. Our
// application (the real start-up and page, in the build with WebDriver
// automation compiled in, started by WebKitWebDriver) and WebKitGTK's own
// MiniBrowser, in interleaved runs, each timed the same way:
//   - start to the first window being mapped (xdotool waits for the map);
//   - start to the page's own load event (performance.timing.loadEventEnd);
//   - memory after load as USS and PSS summed over the program and every
//     process it started (the web and network processes);
// MiniBrowser gets the shipped page bytes (decoded from the compiled-in asset
// table) from a file, with one script appended that puts the load time stamp
// in the title. Ours is started through the driver (its start is the session
// request), so its figures carry the driver's launch and the automation
// session's set-up on top: they can only come out worse than the shipped
// program's. Also the median invoke round trip over 1,000 calls in ours.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_assets.hpp"
#include "config/asset_source.hpp"
#include "desktop_session.hpp"
#include "webdriver_client.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tenvar::e2e::Process;
using tenvar::e2e::WebDriver;

namespace {

constexpr const char* k_minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr const char* k_title_mark = "tv-loaded-";

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The program and everything it started, by parent links in /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      std::size_t at = text.rfind(')');
      if (at == std::string::npos) continue;
      int ppid = 0;
      if (std::sscanf(text.c_str() + at + 2, "%*c %d", &ppid) != 1) continue;
      pid_t pid = std::stoi(name);
      if (std::find(tree.begin(), tree.end(), ppid) != tree.end() &&
          std::find(tree.begin(), tree.end(), pid) == tree.end()) {
        tree.push_back(pid);
        grew = true;
      }
    }
  }
  return tree;
}

struct Memory {
  long uss_kib = 0;
  long pss_kib = 0;
  std::size_t processes = 0;
};

Memory tree_memory(pid_t root) {
  Memory sum;
  for (pid_t pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    bool seen = false;
    for (std::string line; std::getline(rollup, line);) {
      auto value = [&] { return std::stol(line.substr(line.find(':') + 1)); };
      if (line.rfind("Pss:", 0) == 0) {
        sum.pss_kib += value();
        seen = true;
      } else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
        sum.uss_kib += value();
      }
    }
    if (seen) ++sum.processes;
  }
  return sum;
}

// Milliseconds from `t0` until a window of `pid` is mapped (xdotool waits for it).
std::optional<double> wait_mapped(pid_t pid, double t0) {
  std::string found = tenvar::e2e::run_tool({"timeout", "30", "xdotool", "search", "--sync",
                                             "--onlyvisible", "--pid", std::to_string(pid)});
  if (found.empty()) return std::nullopt;
  return now_ms() - t0;
}

struct Run {
  double mapped = 0;
  double loaded = 0;
  Memory memory;
};

// The driver's child running `binary`, if there is one now.
std::optional<pid_t> child_of(pid_t parent, const std::string& binary) {
  for (pid_t pid : process_tree(parent)) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == binary) return pid;
  }
  return std::nullopt;
}

// The same, waited for up to ten seconds.
std::optional<pid_t> child_running(pid_t parent, const std::string& binary) {
  for (int i = 0; i < 10'000; ++i) {
    if (auto pid = child_of(parent, binary)) return pid;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::optional<Run> run_ours(bool measure_invoke, double& invoke_median, double& invoke_mean) {
  WebDriver driver;  // started before the clock: the browser's start is what is timed
  if (!driver.ready()) return std::nullopt;
  Run run;
  const std::string binary = TENVAR_AUTOMATION_APP_PATH;
  double t0 = now_ms();
  // The session request returns once the program is up; the map is watched beside it.
  std::optional<pid_t> app;
  auto mapped = std::async(std::launch::async, [&]() -> std::optional<double> {
    app = child_running(driver.pid(), binary);
    return app ? wait_mapped(*app, t0) : std::nullopt;
  });
  auto session = driver.new_session(binary, {});
  const std::string id = session.value.value("sessionId", "");
  auto map_time = mapped.get();
  if (id.empty() || !map_time) return std::nullopt;
  run.mapped = *map_time;
  double loaded = 0;
  for (int i = 0; i < 3000 && loaded <= 0; ++i) {
    auto r = driver.execute(id, "return performance.timing.loadEventEnd;");
    if (r.status == 200 && r.value.is_number()) loaded = r.value.get<double>();
    if (loaded <= 0) std::this_thread::sleep_for(5ms);
  }
  if (loaded <= 0) return std::nullopt;
  run.loaded = loaded - t0;
  std::this_thread::sleep_for(500ms);  // both settle the same time before memory is read
  run.memory = tree_memory(*app);
  if (measure_invoke) {
    // The page's clock is coarsened to whole milliseconds or so, coarser than
    // one call: the 1,000 sequential calls are timed in runs of ten, and the
    // median is taken over those runs' per-call averages.
    auto r = driver.execute_async(
        id,
        "const done = arguments[arguments.length - 1]; (async () => { const t = [];"
        " const all = performance.now(); for (let i = 0; i < 100; i++) {"
        " const s = performance.now(); for (let j = 0; j < 10; j++)"
        " await window.__TENVAR__.core.invoke('get_vpn_status', {});"
        " t.push((performance.now() - s) / 10); } t.sort((a, b) => a - b);"
        " return [t[50], (performance.now() - all) / 1000]; })().then(done);");
    if (r.status == 200 && r.value.is_array()) {
      invoke_median = r.value[0].get<double>();
      invoke_mean = r.value[1].get<double>();
    }
  }
  driver.delete_session(id);
  // The application ends with its session; wait, so the next run starts alone.
  for (int i = 0; i < 100 && child_of(driver.pid(), binary); ++i) std::this_thread::sleep_for(50ms);
  return run;
}

std::optional<Run> run_minibrowser(const std::filesystem::path& page) {
  Run run;
  double t0 = now_ms();
  Process browser({k_minibrowser, "file://" + page.string()});
  auto mapped = wait_mapped(browser.pid(), t0);
  if (!mapped) return std::nullopt;
  run.mapped = *mapped;
  // The appended script puts loadEventEnd (epoch milliseconds) in the title.
  for (int i = 0; i < 3000 && run.loaded == 0; ++i) {
    std::string titles = tenvar::e2e::run_tool({"wmctrl", "-l"});
    if (auto at = titles.find(k_title_mark); at != std::string::npos)
      run.loaded = std::stod(titles.substr(at + std::string(k_title_mark).size())) - t0;
    else
      std::this_thread::sleep_for(5ms);
  }
  if (run.loaded == 0) return std::nullopt;
  std::this_thread::sleep_for(500ms);
  run.memory = tree_memory(browser.pid());
  return run;
}

void print(const char* name, const std::vector<Run>& runs) {
  std::vector<double> mapped, loaded, uss, pss;
  std::size_t processes = 0;
  for (const Run& r : runs) {
    mapped.push_back(r.mapped);
    loaded.push_back(r.loaded);
    uss.push_back(double(r.memory.uss_kib));
    pss.push_back(double(r.memory.pss_kib));
    processes = r.memory.processes;
  }
  std::printf(
      "%-12s mapped %6.0f ms   load event %6.0f ms   USS %7.0f KiB   PSS %7.0f KiB"
      "   (%zu processes, medians of %zu)\n",
      name, median(mapped), median(loaded), median(uss), median(pss), processes, runs.size());
}

}  // namespace

int main() {
  tenvar::e2e::DesktopSession desktop;
  constexpr int k_runs = 5;

  const auto* entry = tenvar::config::AppAssets::compiled_in().find("/index.html");
  auto shipped = entry ? tenvar::config::brotli_decompress(entry->brotli) : std::nullopt;
  if (!shipped) {
    std::fprintf(stderr, "no /index.html in the asset table\n");
    return 1;
  }
  auto page = desktop.home() / "index.html";
  std::ofstream(page, std::ios::binary)
      << *shipped << "<script>addEventListener('load', () => setTimeout(() => document.title = '"
      << k_title_mark << "' + performance.timing.loadEventEnd))</script>";

  std::vector<Run> ours, theirs;
  double invoke_median = 0, invoke_mean = 0;
  for (int i = 0; i < k_runs; ++i) {
    // Interleaved, the first program alternating.
    for (int k = 0; k < 2; ++k) {
      bool our_turn = (i + k) % 2 == 0;
      auto run = our_turn ? run_ours(i == 0, invoke_median, invoke_mean) : run_minibrowser(page);
      if (!run) {
        std::fprintf(stderr, "%s: no window or no load event\n", our_turn ? "ours" : "MiniBrowser");
        return 1;
      }
      (our_turn ? ours : theirs).push_back(*run);
    }
  }
  print("ours", ours);
  print("MiniBrowser", theirs);
  std::printf(
      "invoke round trip over 1000 sequential calls: median of runs of ten %.3f ms, mean %.3f ms\n",
      invoke_median, invoke_mean);
}
