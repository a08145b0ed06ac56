#pragma once

// The service request bridge: one request to the service API, carried by a
// one-shot run of the tunnel client ("-zrkapi") that prints its answer after
// a marker on standard output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace tenvar::commands {

inline constexpr std::string_view k_zrk_answer_marker = "<<<ZRKAPI>>>";

// How long a request's child may run. The tunnel client gives up on its own
// request after 30 s; past this it is hung and is killed, so that requests on
// a dead network leave no processes behind.
inline constexpr std::chrono::milliseconds k_zrk_answer_limit = std::chrono::seconds(45);

struct ZrkApiRequest {
  std::string config;  // the partner-channel client configuration, passed through
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The command's answer, {status, body} in that order.
struct ApiReply {
  std::uint16_t status = 0;
  std::string body;
};

void to_json(nlohmann::ordered_json& out, const ApiReply& reply);

// The request object the tunnel client reads: keys sorted, compact, non-ASCII
// written as UTF-8.
[[nodiscard]] std::string zrk_request_text(const ZrkApiRequest& request);

// The answer in the tunnel client's standard output: the text after the last
// marker (all of it when there is none), trimmed, read as {status, body,
// error}. Status 0 with an error is the error. The output is read in pieces
// of `read_size` bytes, as it comes from the child; the answer never depends
// on where they end.
[[nodiscard]] Result<ApiReply> read_zrk_answer(std::string_view output,
                                               std::size_t read_size = 64 * 1024);

// The most an answer's body may hold, as the tunnel client counts it too (the
// body as received, before it is written out); a larger one is refused.
inline constexpr std::size_t k_zrk_answer_body_limit = 32 * 1024 * 1024;

// The most the child's two outputs may bring together: any body within the
// limit as printed (each byte at most six, as "\u003c" for "<"), with room
// for the rest. Past it the child is ended. The output is read as it comes,
// never held whole.
inline constexpr std::size_t k_zrk_output_limit = 6 * k_zrk_answer_body_limit + 1024 * 1024;

// Runs `program -zrkapi <request>` to its end and collects both outputs (or
// hands them to `sinks` as they are read); the error is the system's reason
// when it cannot be started. nullopt when it had not ended within `limit`: it
// has then been killed and reaped. Outputs past `max_bytes` end it too,
// answered as overflowed.
[[nodiscard]] Result<std::optional<platform::Child::Captured>> run_engine_api_blocking(
    const std::filesystem::path& program, const std::string& request_base64,
    std::chrono::milliseconds limit, std::size_t max_bytes = k_zrk_output_limit,
    const platform::Child::OutputSinks& sinks = {});

// The blocking part of the command: runs `program` with the request and
// reads its answer, every failure answered in the command's words.
[[nodiscard]] Result<ApiReply> run_zrk_request(const std::filesystem::path& program,
                                               const std::string& request_base64,
                                               std::chrono::milliseconds limit);

// Hands a job to a thread that may block as long as a child runs.
using BlockingSpawner = std::function<void(std::function<void()>)>;

// Receives the command's answer exactly once, from whichever thread has it.
using ZrkDone = std::function<void(Result<ApiReply>)>;

// The whole command without waiting: no lock, no process slot. `done` gets
// the answer when the blocking job ends (or at once when there is nothing to
// run), so no task worker waits on the child; a job the pool drops unrun
// answers "join: ...". A child that outlives `limit` is ended and answered
// as an error.
void zrk_api_request_async(const ZrkApiRequest& request, const BlockingSpawner& spawn_blocking,
                           ZrkDone done, std::chrono::milliseconds limit = k_zrk_answer_limit);

// The same, waited for: for callers that own their thread (tools, tests).
[[nodiscard]] Result<ApiReply> zrk_api_request(
    const ZrkApiRequest& request, const BlockingSpawner& spawn_blocking,
    std::chrono::milliseconds limit = k_zrk_answer_limit);

// The request as the command's arguments are decoded: absent or null
// `headers` and `body` are empty.
[[nodiscard]] ZrkApiRequest zrk_request_from(
    std::string config, std::string method, std::string url,
    std::optional<std::map<std::string, std::string>> headers, std::optional<std::string> body);

[[nodiscard]] Result<ApiReply> zrk_api_request(
    std::string config, std::string method, std::string url,
    std::optional<std::map<std::string, std::string>> headers, std::optional<std::string> body,
    const BlockingSpawner& spawn_blocking, std::chrono::milliseconds limit = k_zrk_answer_limit);

}  // namespace tenvar::commands
