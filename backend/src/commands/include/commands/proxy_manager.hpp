#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/process.hpp"

namespace tenvar::commands {

// What the slot holds: the tunnel client's or the engine's process.
struct SlotChild {
  platform::Child process;
  // "proxy-client.exe" or "Kx.exe": a config write spares only the former.
  std::string_view program;
  // Its standard-error file, whose last line explains an exit of its own.
  std::filesystem::path error_log;
};

// The answer of a start, and of a config write, while a tunnel client runs.
inline constexpr std::string_view k_running_refusal = "Proxy client уже запущен";

// Whether the slot holds a child that has not ended; a check that fails
// counts as ended, as a start treats it.
[[nodiscard]] inline bool runs(std::optional<SlotChild>& child) {
  if (!child) return false;
  auto ended = child->process.try_wait();
  return ended && !ended->has_value();
}

// The single process slot (the tunnel client or the engine, one at a time)
// and the path of the last written INI file, each behind its own mutex.
// Copies share the same slot and path.
class ProxyManager {
 public:
  ProxyManager() : child_(std::make_shared<Slot>()), config_path_(std::make_shared<Path>()) {}

  // Runs `work` with the slot locked; `work` gets the optional child.
  template <class F>
  decltype(auto) with_child(F&& work) const {
    std::lock_guard lock(child_->mutex);
    return std::forward<F>(work)(child_->child);
  }

  // Runs `slot_work` with the slot locked, then `after` on its result with
  // the slot already free for status queries, but in the order the slot
  // sections ran: what starts and stops report afterwards (analytics, which
  // may do I/O) follows the slot's own history. `after` must not take the slot.
  template <class F, class G>
  decltype(auto) with_child_then(F&& slot_work, G&& after) const {
    std::unique_lock slot(child_->mutex);
    auto result = std::forward<F>(slot_work)(child_->child);
    std::lock_guard order(child_->order);
    slot.unlock();
    return std::forward<G>(after)(std::move(result));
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
    std::mutex order;  // taken before `mutex` is released, never the other way
    std::optional<SlotChild> child;
  };
  struct Path {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
  };
  std::shared_ptr<Slot> child_;
  std::shared_ptr<Path> config_path_;
};

}  // namespace tenvar::commands
