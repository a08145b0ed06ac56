#pragma once

// The TUN device: opened by name (not persistent, so it goes with its
// descriptor) or taken over from a descriptor the caller already holds.

#include <string>

#include "platform/result.hpp"

namespace tenvar::companion {

class TunDevice {
 public:
  [[nodiscard]] static Result<TunDevice> open(const std::string& name);
  [[nodiscard]] static Result<TunDevice> adopt(int fd);
  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&&) = delete;
  ~TunDevice();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] int index() const { return index_; }
  // Hands the descriptor over; the device goes when its last holder closes it.
  [[nodiscard]] int release();

 private:
  TunDevice(int fd, std::string name, int index) : fd_(fd), name_(std::move(name)), index_(index) {}
  int fd_;
  std::string name_;
  int index_;
};

// True when the process may configure interfaces and routes.
[[nodiscard]] bool has_net_admin();

}  // namespace tenvar::companion
