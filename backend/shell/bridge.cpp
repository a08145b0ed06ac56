/*
 * Validates and routes the page's command messages. Before parsing, parse_ipc_message screens the
 * raw text for size and nesting depth, then requires an object with exactly id, cmd and args of
 * the right types. route_call wraps the responder so every answer is checked to be JSON. It
 * settles "plugin:" commands from the authority alone and hands the rest to the dispatcher,
 * answering not-found when there is no dispatcher or it declines.
 */
#include "shell/bridge.hpp"

#include <utility>

namespace tenvar::shell {

using nlohmann::json;

// Tracks bracket depth while skipping brackets inside strings, including escaped quotes, so deep
// nesting is refused before the recursive parser sees it. Example: with max_depth 2, "[[[" is true
// at the third bracket, while ["[[["] is false.
bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<IpcMessage> parse_ipc_message(std::string_view text) {
  if (text.size() > k_max_ipc_message) return fail("invalid IPC message: too large");
  if (nests_deeper_than(text, k_max_json_depth))
    return fail("invalid IPC message: nested deeper than " + std::to_string(k_max_json_depth) +
                " levels");
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object())
    return fail("invalid IPC message: expected a JSON object");
  for (const auto& [key, value] : parsed.items()) {
    if (key != "id" && key != "cmd" && key != "args")
      return fail("invalid IPC message: unknown key `" + key + "`");
  }
  auto id = parsed.find("id");
  auto cmd = parsed.find("cmd");
  auto args = parsed.find("args");
  if (id == parsed.end() || !id->is_number_unsigned())
    return fail("invalid IPC message: `id` must be a non-negative integer");
  if (cmd == parsed.end() || !cmd->is_string())
    return fail("invalid IPC message: `cmd` must be a string");
  if (args == parsed.end() || !args->is_object())
    return fail("invalid IPC message: `args` must be an object");
  return IpcMessage{id->get<std::uint64_t>(), cmd->get<std::string>(), std::move(*args)};
}

std::optional<std::string> builtin_command(std::string_view cmd) {
  constexpr std::string_view prefix = "plugin:";
  // substr clamps to the string's length, so a command shorter than the prefix simply fails to
  // match; "plugin:x" yields "x".
  if (cmd.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(cmd.substr(prefix.size()));
}

std::string builtin_refused(std::string_view cmd) {
  return std::string(cmd) + " not allowed: no capability grants this command";
}

InvokeResponse checked_response(InvokeResponse response) {
  if (response.ok && !json::accept(response.body))
    return InvokeResponse::failure("the command answered something that is not JSON");
  return response;
}

void route_call(const Authority& authority, AppHandle& app, const Dispatcher& dispatch,
                Invocation call) {
  // Both the built-in path and the dispatcher answer through this wrapper, so an ok body that is
  // not JSON becomes a failure.
  Responder answer = [inner = std::move(call.respond)](InvokeResponse r) {
    inner(checked_response(std::move(r)));
  };
  if (auto builtin = builtin_command(call.command)) {
    // No built-in is implemented, so even a granted one ends as not found.
    answer(authority.allows(*builtin) ? InvokeResponse::failure(command_not_found(call.command))
                                      : InvokeResponse::failure(builtin_refused(call.command)));
    return;
  }
  call.respond = answer;
  if (!dispatch || !dispatch(app, call))
    answer(InvokeResponse::failure(command_not_found(call.command)));
}

}  // namespace tenvar::shell
