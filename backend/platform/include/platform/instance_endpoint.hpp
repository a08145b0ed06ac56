#pragma once

// A local endpoint one process of the user owns under a fixed name: the first
// launch claims it, later ones deliver one message to the owner and step
// aside. It lives in a folder only the user can enter, so no other user can
// take it, answer in its place or keep a launch waiting; only processes of the
// same user are ever talked to, either way.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.hpp"

namespace tenvar::platform {

// Where the endpoint of `identifier` lives for the current user: a socket file
// in the user's private folder (private_temp_dir()).
[[nodiscard]] std::filesystem::path user_endpoint_path(std::string_view identifier);

enum class EndpointClaim {
  owned,      // this process owns the endpoint; receive() serves it
  delivered,  // this user's owner took the message
  unusable,   // there is no private place for it (unusable_reason()): run alone
};

class InstanceEndpoint {
 public:
  explicit InstanceEndpoint(std::filesystem::path path);
  ~InstanceEndpoint();
  InstanceEndpoint(const InstanceEndpoint&) = delete;
  InstanceEndpoint& operator=(const InstanceEndpoint&) = delete;

  // Owns the endpoint, or delivers `message` to this user's owner of it.
  // Launches racing each other end with exactly one owner; a file left by an
  // owner that died is taken over. Waits a few seconds at most. Fails only
  // when an owner of this user neither answers nor lets go within that time.
  [[nodiscard]] Result<EndpointClaim> claim_or_deliver(std::string_view message);

  // Why the last claim answered `unusable`.
  [[nodiscard]] const std::string& unusable_reason() const { return unusable_reason_; }

  // Owner only: takes messages of the same user of at most `max_bytes` on a
  // thread of its own and passes each to `on_message` there; the sender is
  // answered when that returns true. Stops when this object is destroyed.
  void receive(std::size_t max_bytes, std::function<bool(std::string)> on_message);

 private:
  void serve_one(int connection);

  std::filesystem::path path_;
  std::string unusable_reason_;
  int folder_ = -1;  // the private folder, held open once checked
  int lock_ = -1;    // held locked by the owner for as long as it lives
  int listener_ = -1;
  std::size_t max_bytes_ = 0;
  std::atomic<bool> stopping_{false};
  std::function<bool(std::string)> on_message_;
  std::thread thread_;
};

}  // namespace tenvar::platform
