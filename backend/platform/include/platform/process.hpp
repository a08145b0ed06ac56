#pragma once

// Starting and watching child programs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/owned_handle.hpp"
#include "platform/result.hpp"

namespace tenvar::platform {

// Where a child's standard output or error goes.
struct Inherit {};
struct ToFile {
  OwnedHandle file;  // open for writing; the child gets its own copy
};
struct ToPipe {};  // collected by Child::wait_with_output
using Output = std::variant<Inherit, ToFile, ToPipe>;

enum class Input { empty, inherit };

struct SpawnOptions {
  std::filesystem::path
      program;  // used as given: relative paths resolve against the current folder
  std::vector<std::string> args;  // each one argument, never split or re-quoted
  Output out = Inherit{};
  Output err = Inherit{};
  Input in = Input::inherit;
  // No console window: the child gets a session of its own and no controlling terminal.
  bool no_console_window = false;
  // Start the child so that bind_to_job can tie it to the application's life.
  bool job_ready = false;
};

// A started child. Releasing it never ends the process.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] std::uint32_t pid() const noexcept;

  // Exit statuses are signed 32-bit codes: a normal exit gives its code,
  // death by signal N gives 128 + N.

  // Without blocking: nullopt while it runs, else its exit status. Once the
  // end is seen, the same status is answered again.
  [[nodiscard]] Result<std::optional<std::int32_t>> try_wait();

  // Blocks until the child ends; answers its exit status.
  [[nodiscard]] Result<std::int32_t> wait();

  // Forced kill. A child that has already ended counts as killed.
  [[nodiscard]] Result<void> kill();

  // For ToPipe outputs: reads both pipes to their end (never blocking on one
  // while the other fills), then waits for the child.
  struct Captured {
    std::string out;
    std::string err;
    std::int32_t status = 0;
    // The outputs grew past the bound given: the child was killed and reaped,
    // and `out` and `err` hold only what came before.
    bool overflowed = false;
  };
  [[nodiscard]] Result<Captured> wait_with_output();

  // Where an output goes as it is read, in place of its string in Captured,
  // so that a large output need not be held whole; an output without one is
  // collected as before. Called on the waiting thread.
  struct OutputSinks {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
  };

  // The same, bounded: a child that has not ended within `limit` is killed
  // and reaped, and the answer is nullopt (what it wrote so far is dropped).
  // A child whose two outputs together pass `max_bytes` (counted also when
  // they go to `sinks`) is killed and reaped too, and answered as `overflowed`.
  [[nodiscard]] Result<std::optional<Captured>> wait_with_output_for(
      std::chrono::milliseconds limit, std::size_t max_bytes = SIZE_MAX,
      const OutputSinks& sinks = {});

 private:
  friend Result<Child> spawn(SpawnOptions options);
  struct State;
  explicit Child(State* state) noexcept;
  void settle(int raw_status);  // records the end once waitpid has reaped the child
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Reads both pipes to their end and waits for the child; false when the
  // deadline passed first.
  [[nodiscard]] Result<bool> collect(Captured& captured, Deadline deadline, std::size_t max_bytes,
                                     const OutputSinks& sinks);
  void close_outputs() noexcept;  // closes this side of the ToPipe outputs
  State* state_;
};

// The error is the system's reason, "<message> (os error N)", also when the
// failure happened in the child before the program could run (e.g. not found).
[[nodiscard]] Result<Child> spawn(SpawnOptions options);

// The longest single argument the system passes to a program.
[[nodiscard]] std::size_t max_argument_bytes() noexcept;

}  // namespace tenvar::platform
