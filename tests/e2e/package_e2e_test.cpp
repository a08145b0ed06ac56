// The installed Debian package, under $TENVAR_INSTALLED_PREFIX (its /usr):
// the desktop entry's Exec starts the installed application, whose window
// carries the class the entry names and runs the page; the installed tunnel
// client runs only for the group's members, who get its device and routes in
// vpn mode. tests/package/check runs this after installing the package.

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion_tun_lab.hpp"
#include "desktop_session.hpp"
#include "page_support.hpp"
#include "road_support.hpp"

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* k_group = "tenvar-vpn";

fs::path installed_prefix() {
  const char* prefix = std::getenv("TENVAR_INSTALLED_PREFIX");
  return prefix ? fs::path(prefix) : fs::path();
}

// The value of `key` in the desktop entry's main group.
std::string entry_value(const fs::path& entry, const std::string& key) {
  std::ifstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

TEST(InstalledPackage, TheDesktopEntryStartsTheWindowWithThePage) {
  const fs::path prefix = installed_prefix();
  ASSERT_FALSE(prefix.empty()) << "TENVAR_INSTALLED_PREFIX names no installed package";
  const fs::path entry = prefix / "share/applications/com.tenvar.vpn.windows.desktop";
  const std::string exec = entry_value(entry, "Exec");
  const std::string wm_class = entry_value(entry, "StartupWMClass");
  ASSERT_FALSE(exec.empty()) << entry;
  ASSERT_FALSE(wm_class.empty()) << entry;

  DesktopSession desktop;
  ScopedEnv env;
  // The page's first requests go to the build's hosts: through this proxy,
  // which counts them.
  MockService service(desktop.home(), "unused@127.0.0.1:9");
  ASSERT_TRUE(service.ready()) << service.failure();
  point_window_at(env, service.proxy_port(), service.cert(), service.hosts());
  env.set("PATH", (prefix / "bin").string() + ":/usr/bin:/bin");

  // As a menu starts it: the command line of the entry, through the PATH.
  Process app({"/bin/sh", "-c", "exec " + exec});
  env.restore();
  auto window = find_window(app.pid(), "Tenvar VPN", k_window_start);
  ASSERT_TRUE(window) << app.drain_stderr();
  EXPECT_EQ(map_state(*window), "IsViewable");
  const std::string classes = run_tool({"xprop", "-id", *window, "WM_CLASS"});
  EXPECT_NE(classes.find(", \"" + wm_class + "\""), std::string::npos)
      << classes << " is not the entry's " << wm_class;

  // The link in bin/ leads to the private folder, where the companions are.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe", ec),
            prefix / "lib/tenvar-vpn/tenvar-vpn");

  // The page's scripts run: its update check asks for the web site's host.
  const std::string site = service.hosts().substr(service.hosts().find(',') + 1);
  json tunnels;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    tunnels = service.ask("tunnels");
    if (tunnels.dump().find(site) != std::string::npos) break;
  }
  EXPECT_NE(tunnels.dump().find(site), std::string::npos) << tunnels;
}

// The installed client in vpn mode inside the lab's client namespace and
// `pids` (where /dev/net/tun is open to every user, as on a desktop), as
// nobody with `groups` (setpriv's --groups, or empty for none).
std::optional<testing::RunningChild> client_as_nobody(testing::TunLab& lab,
                                                      const testing::PidNamespace& pids,
                                                      const fs::path& ini, const fs::path& err,
                                                      const std::string& groups) {
  const fs::path client = installed_prefix() / "lib/tenvar-vpn/proxy-client.exe";
  std::vector<std::string> wrapper{"/usr/bin/nsenter",
                                   "--target",
                                   std::to_string(pids.init()),
                                   "--pid",
                                   "--mount",
                                   "--net",
                                   "--",
                                   "/usr/bin/setpriv",
                                   "--reuid=65534",
                                   "--regid=65534"};
  wrapper.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  // The lab names its own client program after these: it becomes $0.
  wrapper.insert(wrapper.end(), {"--", "/bin/sh", "-c", "exec '" + client.string() + "' \"$@\""});
  return lab.start_client(ini, err, wrapper);
}

TEST(InstalledPackage, OnlyTheGroupsMembersRunTheClientAndTheyGetTheDevice) {
  ASSERT_FALSE(installed_prefix().empty()) << "TENVAR_INSTALLED_PREFIX names no installed package";
  const group* found = ::getgrnam(k_group);
  ASSERT_NE(found, nullptr) << "no group " << k_group;
  const std::string gid = std::to_string(found->gr_gid);

  testing::TunLab lab;
  ASSERT_TRUE(lab.ready()) << "network namespaces could not be made: " << lab.error();
  const std::string routes_before = lab.client_routes();
  testing::LabOrigin origin(128 * 1024);
  ASSERT_TRUE(origin.start(lab.server())) << "the origin did not start";
  const fs::path work =
      fs::temp_directory_path() / ("tenvar-package-" + std::to_string(::getpid()));
  fs::create_directories(work);
  fs::permissions(work, fs::perms(0777));
  auto ss_server = lab.start_ss_server(work / "ss-server.log");
  ASSERT_TRUE(ss_server) << "ss-server did not start";
  fs::create_directories(work / "dev");
  testing::PidNamespace pids(lab.client(), work / "dev");
  ASSERT_TRUE(pids.ready()) << "cannot make a PID namespace in " << lab.client();

  {
    SCOPED_TRACE("outside the group");
    const fs::path ini = testing::write_lab_ini(work / "outsider", {});
    fs::permissions(work / "outsider", fs::perms(0777));
    const fs::path err = work / "outsider" / "proxy_stderr.log";
    auto client = client_as_nobody(lab, pids, ini, err, "");
    ASSERT_TRUE(client);
    auto status = client->get().wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 126) << testing::read_file(err);  // the shell's "cannot execute"
    EXPECT_NE(testing::read_file(err).find("Permission denied"), std::string::npos)
        << testing::read_file(err);
    EXPECT_EQ(lab.client_routes(), routes_before);
  }
  {
    SCOPED_TRACE("a member of the group");
    const fs::path ini = testing::write_lab_ini(work / "member", {});
    fs::permissions(work / "member", fs::perms(0777));
    const fs::path err = work / "member" / "proxy_stderr.log";
    auto client = client_as_nobody(lab, pids, ini, err, gid);
    ASSERT_TRUE(client);
    ASSERT_TRUE(lab.wait_device_up()) << testing::read_file(err) << lab.client_routes();
    auto fetched = testing::in_netns(lab.client(), [&] {
      return testing::fetch_plain(
          testing::lab_url("198.18.1.1", "/bytes/" + std::to_string(origin.blob().size())), 20'000);
    });
    ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.body, origin.blob());
    EXPECT_NE(testing::read_file(work / "ss-server.log").find("connect to 198.18.1.1:8080"),
              std::string::npos);

    // Ended as the application ends it: the device and its routes go.
    const fs::path program = installed_prefix() / "lib/tenvar-vpn/proxy-client.exe";
    const std::vector<pid_t> running = live_processes_of(program);
    for (pid_t pid : running) {
      const std::vector<pid_t> children = testing::children_of(pid);
      if (std::ranges::find_first_of(children, running) != children.end()) ::kill(pid, SIGTERM);
    }
    EXPECT_EQ(running.size(), 2u) << "the client and its route keeper";
  }
  EXPECT_TRUE(lab.wait_routes([&](const std::string& r) { return r == routes_before; }))
      << lab.client_routes();
  fs::remove_all(work);
}

}  // namespace
}  // namespace tenvar::e2e
