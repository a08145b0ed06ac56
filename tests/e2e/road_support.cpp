/*
 * Supports end-to-end tests by staging the application and its proxy client in a scratch
 * directory, pointing the process environment at a local proxy, and driving a Node mock service
 * that exchanges JSON lines over its standard streams. The polling helpers re-run a query until
 * its result meets a condition or a deadline passes, and return the last result either way.
 * InstalledApp's destructor SIGKILLs any process still running its client path.
 */
#include "road_support.hpp"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// "host:port" of an https origin as the build settings give it (443 unless it names a port).
std::string tunnel_target(std::string origin) {
  if (auto scheme = origin.find("://"); scheme != std::string::npos) origin.erase(0, scheme + 3);
  if (auto path = origin.find('/'); path != std::string::npos) origin.erase(path);
  return origin.find(':') == std::string::npos ? origin + ":443" : origin;
}

// Cuts at the last colon, so "a.test:443" gives "a.test".
std::string host_of(const std::string& target) { return target.substr(0, target.rfind(':')); }

}  // namespace

bool carried(const json& figures, double down) {
  // Both figures must be numbers; download must reach the threshold and upload must be strictly
  // positive.
  return figures["down"].is_number() && figures["up"].is_number() &&
         figures["down"].get<double>() >= down && figures["up"].get<double>() > 0;
}

json traffic_once_carried(AppRun& app, double down) {
  json figures = app.run(k_traffic);
  // Re-runs the query every 200 ms for up to 15 s; on timeout the last figures are returned even
  // if they were never carried.
  for (auto until = Clock::now() + 15s; !carried(figures, down) && Clock::now() < until;
       figures = app.run(k_traffic))
    std::this_thread::sleep_for(200ms);
  return figures;
}

std::vector<pid_t> live_processes_of(const fs::path& program) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only all-digit /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) != program || link_ec) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows ") " after the command name; searching from the end copes with a
    // name that itself contains ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    // Zombie and dead processes are not counted as live.
    if (line[close + 2] != 'Z' && line[close + 2] != 'X')
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

InstalledApp::InstalledApp(const fs::path& home)
    : dir(home / "app"), app(dir / "tenvar-vpn-automation"), client(dir / "proxy-client.exe") {
  fs::create_directories(dir);
  // An installed package's companions: the application reaches them through
  // a link, as through the package's bin/ link, and runs them where they lie.
  const char* installed = std::getenv("TENVAR_INSTALLED_COMPANIONS");
  if (installed != nullptr) {
    fs::create_symlink(fs::path(installed) / "proxy-client.exe", client);
    // Retargeted to the real file so the destructor's comparison against the resolved /proc exe
    // link can match.
    client = fs::path(installed) / "proxy-client.exe";
  }
  for (auto [from, to] :
       {std::pair{TENVAR_AUTOMATION_APP_PATH, app}, {PROXY_CLIENT_PATH, client}}) {
    if (installed != nullptr && to == client) continue;
    std::error_code linked;
    fs::create_hard_link(from, to, linked);
    // A hard link can fail, for instance across filesystems, so the file is copied instead.
    if (linked) fs::copy_file(from, to);
  }
}

InstalledApp::~InstalledApp() {
  for (pid_t pid : live_processes_of(client)) ::kill(pid, SIGKILL);
}

void point_window_at(ScopedEnv& env, int proxy_port, const std::string& cert,
                     const std::string& hosts) {
  if (proxy_port != 0) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
    env.set("http_proxy", proxy);
    env.set("https_proxy", proxy);
    env.set("no_proxy", "127.0.0.1,localhost");
    env.set("TENVAR_AUTOMATION_SERVICE_CERT", cert);
    env.set("TENVAR_AUTOMATION_SERVICE_HOSTS", hosts);
  }
  // GTK_THEME is given nullopt on every call, whether or not a proxy is set.
  env.set("GTK_THEME", std::nullopt);
}

MockService::MockService(const fs::path& work, const std::string& key_data) {
  std::vector<std::string> argv{"node", CONNECT_ROAD_SERVICE_PATH, work.string(), key_data,
                                "127.0.0.1"};
  for (const char* origin : {TENVAR_TEST_API_ORIGIN, TENVAR_TEST_SITE_ORIGIN}) {
    argv.push_back(tunnel_target(origin));
    hosts_ += (hosts_.empty() ? "" : ",") + host_of(argv.back());
  }
  node_.emplace(argv, true);
  // The first output line carries the ports as JSON; parsing without exceptions yields a discarded
  // value on malformed text, and ports_ is left untouched if nothing arrives within 30 s.
  if (auto line = node_->read_line(30s)) ports_ = json::parse(*line, nullptr, false);
}

json MockService::ask(const std::string& command) {
  node_->send_line(command);
  auto line = node_->read_line(10s);
  // A null json means no reply came within 10 s.
  return line ? json::parse(*line, nullptr, false) : json();
}

json MockService::wait_calls(const std::string& route, std::size_t count,
                             std::chrono::milliseconds limit) {
  json got = calls(route);
  // Polls every 100 ms until the route has at least count calls or the limit passes.
  for (auto until = Clock::now() + limit;
       !(got.is_array() && got.size() >= count) && Clock::now() < until; got = calls(route))
    std::this_thread::sleep_for(100ms);
  return got;
}

}  // namespace tenvar::e2e
