#pragma once

// One running instance per user: the first launch owns a local endpoint named
// after the application in the user's private folder; a later launch hands
// its argument list and working folder to it and steps aside.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instance_endpoint.hpp"
#include "platform/result.hpp"

namespace tenvar::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// Largest hand-over accepted; a larger one is dropped unanswered.
inline constexpr std::size_t k_max_handover_bytes = 64 * 1024;

// Where the endpoint of `identifier` lives for the current user (a path).
[[nodiscard]] std::string instance_endpoint_name(std::string_view identifier);

enum class InstanceRole { primary, handed_over };

class SingleInstance {
 public:
  explicit SingleInstance(std::string endpoint_name);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the primary, or hands `ours` to the running primary. Launches
  // racing each other end with exactly one primary. When the user's folder
  // cannot hold the endpoint the launch is a primary that receives nothing.
  [[nodiscard]] Result<InstanceRole> acquire(const Handover& ours);

  // Primary only: accepts later launches on a thread of its own, checks that
  // each comes from the same user and passes its hand-over to `on_handover`
  // (on that thread). Stops when this object is destroyed.
  void listen(std::function<void(Handover)> on_handover);

 private:
  platform::InstanceEndpoint endpoint_;
};

// The message form: JSON {args, cwd}.
[[nodiscard]] std::string encode_handover(const Handover& handover);
[[nodiscard]] Result<Handover> decode_handover(std::string_view payload);

}  // namespace tenvar::shell
