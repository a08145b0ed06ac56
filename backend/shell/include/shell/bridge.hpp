#pragma once

// The page bridge's rules, apart from the web view: what a posted message must
// look like, which names are the shell's own built-ins, and how one call is
// routed to the application's dispatcher and answered exactly once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace tenvar::shell {

// Name of the script message handler the injected script posts to.
inline constexpr std::string_view k_ipc_handler_name = "tenvarIpc";

// Largest posted message accepted; a larger one is refused unread.
inline constexpr std::size_t k_max_ipc_message = 16 * 1024 * 1024;

// Deepest nesting of arrays and objects accepted from outside: no command
// takes anything near it, and values nested far deeper exhaust the stack of
// the recursive code that handles them.
inline constexpr std::size_t k_max_json_depth = 64;

// Whether the JSON text nests arrays and objects deeper than `max_depth`;
// brackets inside strings do not count. Malformed text is left to the parser.
[[nodiscard]] bool nests_deeper_than(std::string_view text, std::size_t max_depth);

struct IpcMessage {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;
};

// Parses the injected script's JSON text {id, cmd, args}: exactly these keys,
// `id` a non-negative integer, `cmd` a string, `args` an object.
[[nodiscard]] Result<IpcMessage> parse_ipc_message(std::string_view text);

// The built-ins are named "plugin:<group>|<command>"; answers "<group>|<command>"
// for such a name, nullopt for an application command.
[[nodiscard]] std::optional<std::string> builtin_command(std::string_view cmd);

[[nodiscard]] std::string builtin_refused(std::string_view cmd);

// A success whose body is not JSON text is turned into an error: the page
// must never receive anything but data.
[[nodiscard]] InvokeResponse checked_response(InvokeResponse response);

// Routes one call: a built-in goes through `authority` (and, granted or not,
// the shell implements none); anything else goes to `dispatch`, and a name it
// does not handle is refused as not found. `call.respond` receives exactly one
// checked answer, possibly from another thread.
void route_call(const Authority& authority, AppHandle& app, const Dispatcher& dispatch,
                Invocation call);

}  // namespace tenvar::shell
