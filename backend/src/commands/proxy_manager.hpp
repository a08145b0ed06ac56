#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/process.hpp"

namespace tenvar::commands {

// The single process slot (the tunnel client or the engine, one at a time)
// and the path of the last written INI file, each behind its own mutex.
// Neither lock is held while the other, the connection state or analytics is
// taken. Copies share the same slot and path.
class ProxyManager {
 public:
  ProxyManager() : child_(std::make_shared<Slot>()), config_path_(std::make_shared<Path>()) {}

  // Runs `work` with the slot locked; `work` gets the optional child.
  template <class F>
  decltype(auto) with_child(F&& work) const {
    std::lock_guard lock(child_->mutex);
    return std::forward<F>(work)(child_->child);
  }

  [[nodiscard]] std::optional<std::filesystem::path> config_path() const {
    std::lock_guard lock(config_path_->mutex);
    return config_path_->path;
  }

  void set_config_path(std::filesystem::path path) const {
    std::lock_guard lock(config_path_->mutex);
    config_path_->path = std::move(path);
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<platform::Child> child;
  };
  struct Path {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
  };
  std::shared_ptr<Slot> child_;
  std::shared_ptr<Path> config_path_;
};

}  // namespace tenvar::commands
