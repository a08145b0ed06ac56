#pragma once

// The TCP ports a given process listens on, for servers started on port 0:
// the process's socket inodes (/proc/<pid>/fd) matched with the listening
// sockets of its network namespace (/proc/<pid>/net/tcp and tcp6).

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tenvar::testing {

inline std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0)
      inodes.insert(std::stoul(target.substr(8, target.size() - 9)));
  }
  return inodes;
}

// Every TCP port `pid` itself listens on, lowest first.
inline std::vector<std::uint16_t> listening_ports(pid_t pid) {
  const auto inodes = socket_inodes(pid);
  std::vector<std::uint16_t> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode))
        continue;
      constexpr const char* k_listen = "0A";
      auto colon = local.rfind(':');
      if (state != k_listen || colon == std::string::npos || !inodes.count(inode)) continue;
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Polls until `pid` listens (on `expected` when given), for at most ten
// seconds; nothing when it ended first or never did.
inline std::optional<std::uint16_t> wait_for_listening_port(
    pid_t pid, std::optional<std::uint16_t> expected = std::nullopt) {
  for (int i = 0; i < 400; ++i) {
    auto ports = listening_ports(pid);
    if (expected) {
      if (std::find(ports.begin(), ports.end(), *expected) != ports.end()) return expected;
    } else if (!ports.empty()) {
      return ports.front();
    }
    if (process_gone(pid)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

}  // namespace tenvar::testing
