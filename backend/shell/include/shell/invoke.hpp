#pragma once

// One call from the page, as the shell hands it to the application's
// dispatcher, and the single answer that goes back.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tenvar::shell {

// A success carries the result as JSON text; an error carries the plain text
// that rejects the page's promise.
struct InvokeResponse {
  bool ok = false;
  std::string body;

  [[nodiscard]] static InvokeResponse success(std::string json_text) {
    return {true, std::move(json_text)};
  }
  [[nodiscard]] static InvokeResponse failure(std::string message) {
    return {false, std::move(message)};
  }
};

// Delivers the answer; called exactly once per call, from any thread.
using Responder = std::function<void(InvokeResponse)>;

// Identifies the window whose page made the call.
struct WindowRef {
  std::string label;
};

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  WindowRef window;
  Responder respond;
};

// The shell's refusal of a name no dispatcher handled.
[[nodiscard]] inline std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace tenvar::shell
