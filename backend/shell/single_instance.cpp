/*
 * Builds the single-instance guard on a platform endpoint rather than on a socket of its own.
 * acquire asks the endpoint to claim the user's path, or else to deliver the encoded hand-over to
 * its owner. listen turns each received message back into a Handover for the callback. Here the
 * hand-over is bare JSON with no length prefix, and receive gets k_max_handover_bytes as its
 * limit.
 */
#include "shell/single_instance.hpp"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

namespace tenvar::shell {

std::string instance_endpoint_name(std::string_view identifier) {
  return platform::user_endpoint_path(identifier).string();
}

std::string encode_handover(const Handover& handover) {
  return nlohmann::json{{"args", handover.args}, {"cwd", handover.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Handover> decode_handover(std::string_view payload) {
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 2)
    return fail("malformed hand-over");
  auto args = parsed.find("args");
  auto cwd = parsed.find("cwd");
  if (args == parsed.end() || !args->is_array() || cwd == parsed.end() || !cwd->is_string())
    return fail("malformed hand-over");
  Handover out;
  for (const auto& a : *args) {
    if (!a.is_string()) return fail("malformed hand-over");
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

SingleInstance::SingleInstance(std::string endpoint_name) : endpoint_(std::move(endpoint_name)) {}

Result<InstanceRole> SingleInstance::acquire(const Handover& ours) {
  auto claim = endpoint_.claim_or_deliver(encode_handover(ours));
  if (!claim) return fail(claim.error());
  if (*claim == platform::EndpointClaim::unusable) {
    // Whatever took the user's folder must not keep the application from
    // starting: it starts alone, without hand-overs.
    std::fprintf(stderr, "single-instance guard unavailable, starting alone: %s\n",
                 endpoint_.unusable_reason().c_str());
    return InstanceRole::primary;
  }
  // Owned means this process holds the endpoint; any other claim result means the hand-over went
  // to the running instance.
  return *claim == platform::EndpointClaim::owned ? InstanceRole::primary
                                                  : InstanceRole::handed_over;
}

void SingleInstance::listen(std::function<void(Handover)> on_handover) {
  endpoint_.receive(k_max_handover_bytes,
                    [on_handover = std::move(on_handover)](std::string message) {
                      auto handover = decode_handover(message);
                      // Returning false reports a malformed message to the endpoint. True is
                      // returned once the message decodes, whether or not a callback was given.
                      if (!handover) return false;
                      if (on_handover) on_handover(std::move(*handover));
                      return true;
                    });
}

}  // namespace tenvar::shell
