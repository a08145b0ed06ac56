#pragma once

#include <span>
#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/invoke.hpp"

namespace tenvar::app {

struct Command {
  std::string_view name;
  // Answers before it returns.
  shell::InvokeResponse (*run)(const shell::CallContext&) = nullptr;
  // Or: answers through the responder whenever its work completes, so that
  // waiting holds no task worker.
  void (*start)(const shell::CallContext&, shell::Responder) = nullptr;
};

// Every command the page can call.
[[nodiscard]] std::span<const Command> command_table() noexcept;

// Exact, case-sensitive match: the length first, then the bytes of the few
// names of that length. No allocation, safe on the main thread.
[[nodiscard]] const Command* find_command(std::string_view name) noexcept;

// Starts one task for a known name and reports it handled at once; an unknown
// name is left unanswered and reported unhandled, for the shell to refuse.
bool dispatch_command(shell::AppHandle& app, shell::Invocation& call);

}  // namespace tenvar::app
