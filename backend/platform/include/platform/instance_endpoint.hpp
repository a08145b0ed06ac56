#pragma once

// A local endpoint one process of the user owns under a fixed name: the first
// launch claims it, later ones deliver one message to the owner and step
// aside. Only processes of the same user are ever talked to, either way.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.hpp"

namespace tenvar::platform {

// The endpoint name for `identifier` and the current user.
[[nodiscard]] std::string user_endpoint_name(std::string_view identifier);

enum class EndpointClaim { owned, delivered };

class InstanceEndpoint {
 public:
  explicit InstanceEndpoint(std::string name);
  ~InstanceEndpoint();
  InstanceEndpoint(const InstanceEndpoint&) = delete;
  InstanceEndpoint& operator=(const InstanceEndpoint&) = delete;

  // Owns the name, or delivers `message` to this user's owner of it.
  // Launches racing each other end with exactly one owner. When another user
  // holds the name nothing is sent and the answer is `owned` (without
  // receiving anything).
  [[nodiscard]] Result<EndpointClaim> claim_or_deliver(std::string_view message);

  // Owner only: takes messages of the same user of at most `max_bytes` on a
  // thread of its own and passes each to `on_message` there; the sender is
  // answered when that returns true. Stops when this object is destroyed.
  void receive(std::size_t max_bytes, std::function<bool(std::string)> on_message);

 private:
  void serve_one(int connection);

  std::string name_;
  int listener_ = -1;
  std::size_t max_bytes_ = 0;
  std::atomic<bool> stopping_{false};
  std::function<bool(std::string)> on_message_;
  std::thread thread_;
};

}  // namespace tenvar::platform
