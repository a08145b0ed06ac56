#pragma once

// Starting the programs under test through the platform layer, alike on
// every system: run to the end with both outputs captured, or started with
// standard error in a file and ended with the object that holds it.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace tenvar::testing {

// `program` with empty input and both outputs to pipes.
inline platform::SpawnOptions captured_options(const std::filesystem::path& program,
                                               std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  return options;
}

// Runs `program` to its end with empty input, both outputs captured.
inline std::optional<platform::Child::Captured> run_captured(const std::filesystem::path& program,
                                                             std::vector<std::string> args) {
  auto child = platform::spawn(captured_options(program, std::move(args)));
  if (!child) return std::nullopt;
  auto captured = child->wait_with_output();
  if (!captured) return std::nullopt;
  return std::move(*captured);
}

// A child that is killed and reaped when the object goes.
class RunningChild {
 public:
  explicit RunningChild(platform::Child child) : child_(std::move(child)) {}
  RunningChild(RunningChild&& other) noexcept : child_(std::move(other.child_)) {
    other.child_.reset();
  }
  RunningChild& operator=(RunningChild&& other) noexcept {
    end();
    child_ = std::move(other.child_);
    other.child_.reset();
    return *this;
  }
  ~RunningChild() { end(); }
  platform::Child& get() { return *child_; }
  [[nodiscard]] bool running() {
    auto status = child_->try_wait();
    return status && !status->has_value();
  }

 private:
  void end() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
      child_.reset();
    }
  }

  std::optional<platform::Child> child_;
};

// Starts `program` with empty input and its standard error in `err_log`.
inline std::optional<RunningChild> spawn_err_logged(const std::filesystem::path& program,
                                                    std::vector<std::string> args,
                                                    const std::filesystem::path& err_log) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  auto file = platform::create_truncated(err_log);
  if (!file) return std::nullopt;
  options.err = platform::ToFile{std::move(*file)};
  options.in = platform::Input::empty;
  auto child = platform::spawn(std::move(options));
  if (!child) return std::nullopt;
  return RunningChild(std::move(*child));
}

}  // namespace tenvar::testing
