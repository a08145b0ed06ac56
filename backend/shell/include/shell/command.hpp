#pragma once

// Binds a command body to the call contract: its parameters are decoded one by
// one in declaration order (the first that fails ends the call before the body
// runs), and its result is serialised as JSON.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "decode/decode.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace tenvar::shell {

struct CallContext {
  std::string_view command;
  const nlohmann::json& args;
  AppHandle& app;
  const WindowRef& window;
};

// An argument read from the call's arguments object by key.
template <class T>
struct Arg {
  using value_type = T;
  std::string_view key;
};

// A managed value the command receives by reference; `key` names it in errors.
template <class T>
struct State {
  using value_type = std::shared_ptr<T>;
  std::string_view key;
};

// The window whose page made the call.
struct CallingWindow {
  using value_type = WindowRef;
};

[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key,
                                         std::string_view reason);

namespace detail {

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

template <class T>
std::optional<std::string> resolve(const CallContext& call, const Arg<T>& param,
                                   std::optional<T>& out) {
  const nlohmann::json* value = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(param.key);
    if (it != call.args.end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (is_optional<T>) {
      out.emplace();
      return std::nullopt;
    } else {
      return argument_error(call.command, param.key, "missing required key");
    }
  }
  auto decoded = decode::read<T>(*value);
  if (!decoded) return argument_error(call.command, param.key, decoded.error());
  out.emplace(std::move(decoded).value());
  return std::nullopt;
}

template <class T>
std::optional<std::string> resolve(const CallContext& call, const State<T>& param,
                                   std::optional<std::shared_ptr<T>>& out) {
  auto value = call.app.managed().template get<T>();
  if (!value) return argument_error(call.command, param.key, "state is not managed");
  out.emplace(std::move(value));
  return std::nullopt;
}

inline std::optional<std::string> resolve(const CallContext& call, const CallingWindow&,
                                          std::optional<WindowRef>& out) {
  out.emplace(call.window);
  return std::nullopt;
}

template <class T>
decltype(auto) unwrap(std::optional<T>& slot) {
  return std::move(*slot);
}
template <class T>
T& unwrap(std::optional<std::shared_ptr<T>>& slot) {
  return **slot;
}

template <class J>
std::string dump(const J& value) {
  // Child output and file contents may hold broken UTF-8; replace, never throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class R>
std::string to_json_text(const R& result) {
  if constexpr (std::is_same_v<R, nlohmann::json> || std::is_same_v<R, nlohmann::ordered_json>) {
    return dump(result);
  } else {
    return dump(nlohmann::ordered_json(result));
  }
}

template <class R>
InvokeResponse to_response(R&& result) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (requires { typename Plain::error_type; }) {
    if (!result) return InvokeResponse::failure(std::move(result).error());
    return InvokeResponse::success(to_json_text(result.value()));
  } else {
    return InvokeResponse::success(to_json_text(result));
  }
}

}  // namespace detail

template <class Body, class... Params>
InvokeResponse run_command(const CallContext& call, Body&& body, const Params&... params) {
  std::tuple<std::optional<typename Params::value_type>...> values;
  std::optional<std::string> error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((error ? void() : void(error = detail::resolve(call, params, std::get<I>(values)))), ...);
  }
  (std::index_sequence_for<Params...>{});
  if (error) return InvokeResponse::failure(std::move(*error));
  return std::apply(
      [&](auto&... slots) { return detail::to_response(body(detail::unwrap(slots)...)); }, values);
}

}  // namespace tenvar::shell
