#pragma once

// One running instance per user: the first launch owns a local endpoint named
// after the application; a later launch hands its argument list and working
// folder to it and steps aside.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.hpp"

namespace tenvar::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// Largest hand-over accepted; a larger one is dropped unanswered.
inline constexpr std::size_t k_max_handover_bytes = 64 * 1024;

// The endpoint name for `identifier` and the current user.
[[nodiscard]] std::string instance_endpoint_name(std::string_view identifier);

enum class InstanceRole { primary, handed_over };

class SingleInstance {
 public:
  explicit SingleInstance(std::string endpoint_name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the primary, or hands `ours` to the running primary. Launches
  // racing each other end with exactly one primary.
  [[nodiscard]] Result<InstanceRole> acquire(const Handover& ours);

  // Primary only: accepts later launches on a thread of its own, checks that
  // each comes from the same user and passes its hand-over to `on_handover`
  // (on that thread). Stops when this object is destroyed.
  void listen(std::function<void(Handover)> on_handover);

 private:
  void serve_one(int connection);

  std::string name_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::function<void(Handover)> on_handover_;
  std::thread thread_;
};

// The wire form: a 4-byte little-endian length, then JSON {args, cwd}.
[[nodiscard]] std::string encode_handover(const Handover& handover);
[[nodiscard]] Result<Handover> decode_handover(std::string_view payload);

}  // namespace tenvar::shell
