#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tenvar::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;              // the executable's file name, e.g. "proxy-client.exe"
  std::uint32_t parent_pid = 0;  // 0 when unknown
  bool same_user = false;        // runs as the user this application runs as
};

// This process's own id, the parent_pid of every child it started.
[[nodiscard]] std::uint32_t current_process_id();

// A fresh snapshot of every process the application can see.
[[nodiscard]] std::vector<ProcessEntry> snapshot_processes();

// Forced kill by id, complete when it returns.
[[nodiscard]] Result<void> kill_process(std::uint32_t pid);

}  // namespace tenvar::platform
