#include "socks_session.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include "aead_stream.hpp"
#include "counted_report.hpp"
#include "descriptor_shortage.hpp"
#include "diag.hpp"
#include "free_memory.hpp"
#include "socket_connect.hpp"
#include "socks5.hpp"
#include "target_address.hpp"

// GCC 12 takes Asio's sized delete of a nested coroutine frame for a
// mismatch with its operator new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tenvar::companion {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto k_use = k_front_use;
constexpr std::size_t k_read_size = 64 * 1024;
constexpr std::size_t k_max_handshake = 600;  // a greeting or request never needs more
// How long a new tunnel connection waits for the client's first bytes so that
// they travel with the salt and address; a server-speaks-first protocol pays it once.
constexpr auto k_first_data_wait = std::chrono::milliseconds(20);

// Read and seal buffers, kept for the next connection: a 64 KiB block is
// never freed and allocated again per connection (freeing one that large also
// makes the allocator consolidate its small bins). Overwritten before use, so
// never zero-filled; the loop runs on one thread.
constexpr std::size_t k_block_size = 80 * 1024;
constexpr std::size_t k_spare_blocks = 32;
// Below the 64 KiB at which freeing a block makes the allocator consolidate.
constexpr std::size_t k_reader_capacity = 60 * 1024;

class Block {
 public:
  explicit Block(std::size_t n) {
    if (n > k_block_size) std::abort();  // every caller asks for a fixed, smaller size
    if (spares().empty()) {
      data_.reset(new std::uint8_t[k_block_size]);
    } else {
      data_ = std::move(spares().back());
      spares().pop_back();
    }
  }
  ~Block() { give_back(); }
  // Returns the block to the spares (or frees it); the Block is empty then.
  void give_back() {
    if (data_ && spares().size() < k_spare_blocks) spares().push_back(std::move(data_));
    data_.reset();
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  [[nodiscard]] std::uint8_t* get() const { return data_.get(); }

 private:
  static std::vector<std::unique_ptr<std::uint8_t[]>>& spares() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
    return blocks;
  }
  std::unique_ptr<std::uint8_t[]> data_;
};

// Sessions alive on this loop, and the most since the allocator last gave
// memory back: once most of a burst is gone, what it freed goes back too.
struct SessionCount {
  std::size_t live = 0;
  std::size_t peak = 0;
};
constexpr std::size_t k_trim_burst = 64;  // fewer than this never ask for it
SessionCount& session_count() {
  thread_local SessionCount count;
  return count;
}

// Sockets, the watchdog and the deadline shared by the pumps of one client.
struct Session {
  explicit Session(asio::io_context& io) : client(io), upstream(io), watchdog(io) {
    SessionCount& count = session_count();
    count.peak = std::max(count.peak, ++count.live);
  }
  ~Session() {
    SessionCount& count = session_count();
    if (--count.live > count.peak / 4 || count.peak < k_trim_burst) return;
    count.peak = count.live;
    // After the handlers that are freeing the rest of the burst.
    asio::post(client.get_executor(), [] { return_freed_memory(); });
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void close() {
    closed = true;
    std::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
    watchdog.cancel();
  }
  // A broken tunnel stream must not look like a clean end to the client: a
  // zero linger makes the close a reset, so a cut-off download is an error.
  void reset() {
    std::error_code ignored;
    client.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
  }
  void touch(std::chrono::milliseconds idle) { deadline = Clock::now() + idle; }
  // For log lines only: formatted when one is written, not per connection.
  [[nodiscard]] std::string where() const { return target.text(); }

  FrontSocket client;
  FrontSocket upstream;
  FrontTimer watchdog;
  Clock::time_point deadline;
  bool closed = false;
  bool fresh = false;  // upstream: the IPv4 socket opened at the accept, unused
  int pumps = 0;
  TargetAddress target;
};

// A plain handler, not a coroutine: one timer wait per deadline, nothing to spawn.
void watch(const std::shared_ptr<Session>& s) {
  s->watchdog.expires_at(s->deadline);
  s->watchdog.async_wait([s](std::error_code) {
    if (s->closed) return;
    if (Clock::now() >= s->deadline) {
      diag().debug("{}: timed out", s->where());
      s->close();
      return;
    }
    watch(s);
  });
}

// Reads until `parse` stops asking for more; `buffer` keeps what was read.
template <class Parse>
FrontTask<decltype(std::declval<Parse>()(std::span<const std::uint8_t>{}))> read_parsed(
    Session& s, std::vector<std::uint8_t>& buffer, Parse parse) {
  for (;;) {
    auto parsed = parse(std::span<const std::uint8_t>(buffer));
    if (!std::holds_alternative<socks5::NeedMore>(parsed) || buffer.size() >= k_max_handshake)
      co_return parsed;
    std::array<std::uint8_t, 512> chunk;
    std::error_code ec;
    std::size_t n =
        co_await s.client.async_read_some(asio::buffer(chunk), asio::redirect_error(k_use, ec));
    if (ec) co_return socks5::Refusal{"client left during the handshake", std::nullopt};
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Waits for the socket to take `rest`.
FrontTask<std::error_code> write_rest(FrontSocket& socket, std::vector<asio::const_buffer> rest) {
  std::error_code ec;
  co_await asio::async_write(socket, rest, asio::redirect_error(k_use, ec));
  co_return ec;
}

// Writes what the socket takes at once (as a rule all of it) without leaving
// the caller's coroutine: a frame is made only for a rest, returned as the
// task to await for it. Without one, `ec` is the outcome. The socket is in
// non-blocking mode. Use:
//   if (auto rest = write_soon(socket, buffers, ec)) ec = co_await std::move(*rest);
template <class Buffers>
std::optional<FrontTask<std::error_code>> write_soon(FrontSocket& socket, const Buffers& buffers,
                                                     std::error_code& ec) {
  std::size_t skip = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block) {
    ec = {};
    skip = 0;
  }
  if (ec || skip == asio::buffer_size(buffers)) return std::nullopt;
  std::vector<asio::const_buffer> rest;
  for (auto at = asio::buffer_sequence_begin(buffers); at != asio::buffer_sequence_end(buffers);
       ++at) {
    asio::const_buffer part(*at);
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    rest.push_back(part + skip);
    skip = 0;
  }
  return write_rest(socket, std::move(rest));
}

FrontTask<bool> send(FrontSocket& socket, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  if (auto rest = write_soon(socket, asio::buffer(bytes), ec)) ec = co_await std::move(*rest);
  co_return !ec;
}

FrontTask<std::error_code> connect_ip(Session& s, const asio::ip::address& ip, std::uint16_t port) {
  std::error_code ec;
  // The socket held since the accept serves when it fits; else (and for a
  // retry) another takes its place at once, so its descriptor is never free
  // for another to take meanwhile.
  if (!s.fresh || !ip.is_v4()) {
    s.upstream.close(ec);
    s.upstream.open(ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
  }
  s.fresh = false;
  // Non-blocking from the start, so the connect sets no mode of its own.
  if (!ec) s.upstream.non_blocking(true, ec);
  if (!ec) s.upstream.set_option(tcp::no_delay(true), ec);
  if (ec) co_return ec;
  tcp::endpoint endpoint(ip, port);
  co_return co_await connect_socket(s.upstream, endpoint, s.closed);
}

FrontTask<std::error_code> connect_to(Session& s, const std::string& host, std::uint16_t port) {
  std::error_code ec;
  // An IP literal needs no resolver (and no trip through its thread).
  if (auto ip = asio::ip::make_address(host, ec); !ec) co_return co_await connect_ip(s, ip, port);
  asio::ip::basic_resolver<tcp, FrontExecutor> resolver(s.upstream.get_executor());
  auto endpoints =
      co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(k_use, ec));
  if (ec) co_return ec;
  if (s.closed) co_return asio::error::operation_aborted;
  s.fresh = false;  // each endpoint's socket replaces the last one at once
  co_await asio::async_connect(s.upstream, endpoints, asio::redirect_error(k_use, ec));
  if (!ec) s.upstream.set_option(tcp::no_delay(true), ec);
  if (!ec) s.upstream.non_blocking(true, ec);
  co_return ec;
}

FrontTask<std::error_code> connect_to(Session& s, const TargetAddress& target) {
  if (const auto* ip = std::get_if<asio::ip::address>(&target.host))
    co_return co_await connect_ip(s, *ip, target.port);
  co_return co_await connect_to(s, std::get<std::string>(target.host), target.port);
}

}  // namespace

void report_unreachable(const TunnelServer& server, const std::error_code& ec) {
  if (is_descriptor_shortage(ec)) return report_descriptor_shortage("tunnel connection", ec);
  auto cause =
      fmt::format("tunnel server {}:{} not reachable: {}", server.host, server.port, ec.message());
  if (auto earlier = report_due(cause, spdlog::level::warn))
    diag().warn("{}{}", cause, more_such(*earlier));
}

namespace {

// The first tunnel server that accepts, retried until the connect deadline;
// `last` keeps the last failure.
FrontTask<const TunnelServer*> connect_tunnel(Session& s, const FrontOptions& options,
                                              std::error_code& last) {
  auto deadline = Clock::now() + options.connect_timeout;
  for (;;) {
    for (const TunnelServer& server : options.servers) {
      std::error_code ec = co_await connect_to(s, server.host, server.port);
      if (!ec) co_return &server;
      last = ec;
      if (s.closed) co_return nullptr;
      // The failed socket stays open until the next try replaces it.
      report_unreachable(server, ec);
    }
    if (Clock::now() + options.retry_interval >= deadline) co_return nullptr;
    FrontTimer pause(s.upstream.get_executor(), options.retry_interval);
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(k_use, ec));
    if (s.closed) co_return nullptr;
  }
}

socks5::Reply reply_for(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return socks5::Reply::connection_refused;
  if (ec == asio::error::network_unreachable) return socks5::Reply::network_unreachable;
  if (ec == asio::error::host_unreachable || ec == asio::error::host_not_found)
    return socks5::Reply::host_unreachable;
  return socks5::Reply::general_failure;
}

void finish_pump(Session& s) {
  if (--s.pumps == 0) s.close();
}

// Half-closes `socket` at the end of one direction; when the other direction
// has already ended, the close that follows sends the FIN itself.
void shutdown_send(const Session& s, FrontSocket& socket) {
  if (s.pumps < 2) return;
  std::error_code ignored;
  socket.shutdown(FrontSocket::shutdown_send, ignored);
}

// The pumps below hold their buffers only while bytes move: each reads
// until the socket has nothing more, then gives its blocks back and waits for
// readiness without one, so an idle connection holds no buffer at all. The
// next wait starts only after a read met an empty socket: the reactor's
// edge-triggered readiness then comes with the next bytes.

// Waits until `socket` is readable; false when it closed meanwhile.
FrontTask<bool> wait_readable(Session& s, FrontSocket& socket) {
  std::error_code ec;
  co_await socket.async_wait(FrontSocket::wait_read, asio::redirect_error(k_use, ec));
  if (ec || s.closed) {
    s.close();
    co_return false;
  }
  co_return true;
}

// Client to tunnel: plaintext in, sealed chunks out.
FrontTask<void> pump_up(std::shared_ptr<Session> s, std::shared_ptr<FrontState> front,
                        StreamSealer sealer) {
  for (bool open = true; open;) {
    Block in(k_read_size);
    Block out(sealer.sealed_size(k_read_size));
    for (;;) {
      std::error_code ec;
      std::size_t n = s->client.read_some(asio::buffer(in.get(), k_read_size), ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        if (ec == asio::error::eof)
          shutdown_send(*s, s->upstream);
        else
          s->close();
        open = false;
        break;
      }
      s->touch(front->options.read_timeout);
      std::size_t sealed = sealer.seal_to({in.get(), n}, out.get());
      auto bytes = asio::buffer(out.get(), sealed);
      if (auto rest = write_soon(s->upstream, bytes, ec)) ec = co_await std::move(*rest);
      if (ec) {
        s->close();
        open = false;
        break;
      }
      front->totals.up += n;
    }
    if (open) {
      in.give_back();
      out.give_back();
      open = co_await wait_readable(*s, s->client);
    }
  }
  finish_pump(*s);
}

// Tunnel to client: sealed chunks in, checked plaintext out.
FrontTask<void> pump_down(std::shared_ptr<Session> s, std::shared_ptr<FrontState> front,
                          Key master) {
  // Chunks are opened where they were received; their payloads go to the
  // client in one gathered write.
  StreamReader reader(master, k_reader_capacity);
  std::vector<asio::const_buffer> payloads;
  for (bool open = true; open;) {
    std::error_code ec;
    std::span<std::uint8_t> room = reader.space();
    std::size_t n = s->upstream.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec == asio::error::would_block) {
      // Nothing held but an unfinished chunk, if any.
      reader.release();
      open = co_await wait_readable(*s, s->upstream);
      continue;
    }
    if (ec) {
      if (ec == asio::error::eof && !reader.has_partial()) {
        shutdown_send(*s, s->client);
      } else {
        if (ec == asio::error::eof) {
          diag().warn("{}: tunnel stream ended inside a chunk", s->where());
          s->reset();
        } else {
          s->close();
        }
      }
      break;
    }
    s->touch(front->options.read_timeout);
    if (auto error = reader.received(n)) {
      diag().warn("{}: {}", s->where(), *error);
      s->reset();
      break;
    }
    if (reader.payloads().empty()) continue;
    payloads.clear();
    for (auto payload : reader.payloads()) payloads.emplace_back(payload.data(), payload.size());
    if (auto rest = write_soon(s->client, payloads, ec)) ec = co_await std::move(*rest);
    if (ec) {
      s->close();
      break;
    }
    front->totals.down += reader.payload_bytes();
  }
  finish_pump(*s);
}

// Both directions as they are, for bypassed destinations.
FrontTask<void> pump_plain(std::shared_ptr<Session> s, std::chrono::milliseconds idle,
                           bool upward) {
  FrontSocket& from = upward ? s->client : s->upstream;
  FrontSocket& to = upward ? s->upstream : s->client;
  for (bool open = true; open;) {
    Block in(k_read_size);
    for (;;) {
      std::error_code ec;
      std::size_t n = from.read_some(asio::buffer(in.get(), k_read_size), ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        if (ec == asio::error::eof)
          shutdown_send(*s, to);
        else
          s->close();
        open = false;
        break;
      }
      s->touch(idle);
      auto bytes = asio::buffer(in.get(), n);
      if (auto rest = write_soon(to, bytes, ec)) ec = co_await std::move(*rest);
      if (ec) {
        s->close();
        open = false;
        break;
      }
    }
    if (open) {
      in.give_back();
      open = co_await wait_readable(*s, from);
    }
  }
  finish_pump(*s);
}

// Appends what the client has sent already, without waiting: data that is
// there saves a trip through the loop. Nothing there yet is no error.
std::error_code read_now(FrontSocket& client, std::vector<std::uint8_t>& buffer) {
  Block chunk(k_read_size);
  std::error_code ec;
  std::size_t n = client.read_some(asio::buffer(chunk.get(), k_read_size), ec);
  if (ec == asio::error::would_block) return {};
  if (!ec) buffer.insert(buffer.end(), chunk.get(), chunk.get() + n);
  return ec;
}

// An end of stream stays for the pump to read; a broken client ends here.
void keep_first_data(Session& s, const std::error_code& ec) {
  if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) s.close();
}

// Waits briefly for the client's first bytes after the reply when none came
// yet, then adds them to `buffer`.
FrontTask<void> wait_first_data(std::shared_ptr<Session> s, std::vector<std::uint8_t>& buffer) {
  auto waiting = std::make_shared<bool>(true);
  FrontTimer timer(s->client.get_executor(), k_first_data_wait);
  timer.async_wait([s, waiting](std::error_code e) {
    std::error_code ignored;
    if (!e && *waiting) s->client.cancel(ignored);
  });
  std::error_code ec;
  co_await s->client.async_wait(FrontSocket::wait_read, asio::redirect_error(k_use, ec));
  *waiting = false;
  timer.cancel();
  if (s->closed) co_return;
  // Readable now (or the wait ran out), so this does not block.
  if (!ec) ec = read_now(s->client, buffer);
  keep_first_data(*s, ec);
}

void ignore(std::exception_ptr) {}

void drop_front(std::vector<std::uint8_t>& buffer, std::size_t n) {
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

// Each step below closes the session itself when the connection ends there,
// and answers false (no server, no sealer) then. `buffer` holds what the
// client sent beyond the messages read so far.

// The greeting and the method reply, then the login when one is demanded.
FrontTask<bool> greet(Session& s, std::vector<std::uint8_t>& buffer,
                      const std::optional<SocksLogin>& login) {
  // The greeting is as a rule there by the time the connection is accepted.
  socks5::GreetingParse greeting = socks5::Refusal{"client left during the handshake", {}};
  if (!read_now(s.client, buffer)) greeting = socks5::parse_greeting(buffer);
  if (std::holds_alternative<socks5::NeedMore>(greeting))
    greeting = co_await read_parsed(s, buffer, socks5::parse_greeting);
  if (auto* refusal = std::get_if<socks5::Refusal>(&greeting)) {
    diag().debug("refused a client: {}", refusal->reason);
    s.close();
    co_return false;
  }
  if (std::holds_alternative<socks5::NeedMore>(greeting)) {
    s.close();
    co_return false;
  }
  const auto& hello = std::get<socks5::Greeting>(greeting);
  const bool acceptable = login ? hello.password_offered : hello.no_auth_offered;
  const std::uint8_t chosen = !acceptable ? socks5::k_none_acceptable
                              : login     ? socks5::k_password_auth
                                          : socks5::k_no_auth;
  auto method = socks5::method_reply(chosen);
  std::error_code ec;
  if (auto rest = write_soon(s.client, asio::buffer(method), ec)) ec = co_await std::move(*rest);
  if (ec || !acceptable) {
    if (!ec && login) diag().debug("refused a client: it offers no login");
    s.close();
    co_return false;
  }
  drop_front(buffer, hello.consumed);
  if (!login) co_return true;

  auto given = co_await read_parsed(s, buffer, socks5::parse_login);
  const auto* sent = std::get_if<socks5::Login>(&given);
  const bool accepted = sent != nullptr && same_login(sent->login, *login);
  if (sent != nullptr && !(co_await send(s.client, socks5::login_reply(accepted)))) {
    s.close();
    co_return false;
  }
  if (!accepted) {
    if (auto* refusal = std::get_if<socks5::Refusal>(&given))
      diag().debug("refused a client: {}", refusal->reason);
    else
      diag().debug("refused a client: wrong login");
    s.close();
    co_return false;
  }
  drop_front(buffer, sent->consumed);
  co_return true;
}

// The CONNECT request; its destination becomes the session's target.
FrontTask<bool> read_request(Session& s, std::vector<std::uint8_t>& buffer) {
  // The request comes only after the client read the method reply: wait.
  auto parsed = co_await read_parsed(s, buffer, socks5::parse_request);
  if (!std::holds_alternative<socks5::Request>(parsed)) {
    if (auto* refusal = std::get_if<socks5::Refusal>(&parsed)) {
      diag().debug("refused a request: {}", refusal->reason);
      if (refusal->reply) (void)co_await send(s.client, socks5::connect_reply(*refusal->reply));
    }
    s.close();
    co_return false;
  }
  auto request = std::get<socks5::Request>(std::move(parsed));
  drop_front(buffer, request.consumed);
  s.target = std::move(request.target);
  co_return true;
}

// A bypassed destination: connected from here, the reply telling how that
// went, then both directions as they are.
FrontTask<void> serve_direct(std::shared_ptr<Session> s, std::shared_ptr<FrontState> front,
                             const std::vector<std::uint8_t>& buffer) {
  const FrontOptions& options = front->options;
  if (diag().should_log(spdlog::level::debug)) diag().debug("{}: direct (bypass)", s->where());
  std::error_code connect_error = co_await connect_to(*s, s->target);
  if (connect_error) {
    if (is_descriptor_shortage(connect_error))
      report_descriptor_shortage("direct connection", connect_error);
    else
      diag().info("{}: direct connect failed: {}", s->where(), connect_error.message());
    if (!s->closed) (void)co_await send(s->client, socks5::connect_reply(reply_for(connect_error)));
    s->close();
    co_return;
  }
  if (!co_await send(s->client, socks5::connect_reply(socks5::Reply::succeeded)) ||
      (!buffer.empty() && !co_await send(s->upstream, buffer))) {
    s->close();
    co_return;
  }
  s->touch(options.read_timeout);
  s->pumps = 2;
  asio::co_spawn(front->io, pump_plain(s, options.read_timeout, true), ignore);
  // The downward pump goes on in this coroutine: one spawn fewer.
  co_await pump_plain(s, options.read_timeout, false);
}

// The success reply, then the first tunnel server that accepts.
FrontTask<const TunnelServer*> open_tunnel(Session& s, const FrontOptions& options) {
  // The tunnel server never answers for the destination, so the reply need
  // not wait for it: the client's first bytes then travel with the salt and
  // address. A tunnel that cannot be reached resets the connection instead.
  auto reply = socks5::connect_reply(socks5::Reply::succeeded);
  std::error_code ec;
  if (auto rest = write_soon(s.client, asio::buffer(reply), ec)) ec = co_await std::move(*rest);
  if (ec) {
    s.close();
    co_return nullptr;
  }
  std::error_code failure;
  const TunnelServer* server = co_await connect_tunnel(s, options, failure);
  if (server == nullptr) {
    if (is_descriptor_shortage(failure))
      report_descriptor_shortage("tunnel connection", failure);
    else if (auto earlier = report_due("no tunnel server reachable", spdlog::level::warn))
      diag().warn("{}: no tunnel server reachable{}", s.where(), more_such(*earlier));
    s.reset();
    co_return nullptr;
  }
  if (diag().should_log(spdlog::level::debug))
    diag().debug("{}: through {}:{}", s.where(), server->host, server->port);
  co_return server;
}

// The first sealed chunk: the salt, the target address and what the client
// has sent by now, which is added to `buffer`. Answers the sealer for the
// rest of the stream.
FrontTask<std::optional<StreamSealer>> send_header(std::shared_ptr<Session> s, const Key& master,
                                                   std::vector<std::uint8_t>& buffer) {
  // As a rule the client's first bytes came while the tunnel connected.
  std::error_code ec = read_now(s->client, buffer);
  keep_first_data(*s, ec);
  if (!ec && buffer.empty()) co_await wait_first_data(s, buffer);
  if (s->closed) co_return std::nullopt;
  StreamSealer sealer(master);
  std::vector<std::uint8_t> header, first;
  s->target.append_to(header);
  header.insert(header.end(), buffer.begin(), buffer.end());
  sealer.seal(header, first);
  if (auto rest = write_soon(s->upstream, asio::buffer(first), ec)) ec = co_await std::move(*rest);
  if (ec) {
    s->close();
    co_return std::nullopt;
  }
  co_return sealer;
}

// Any other destination: through the tunnel, sealed upward, opened downward.
FrontTask<void> serve_tunneled(std::shared_ptr<Session> s, std::shared_ptr<FrontState> front,
                               std::vector<std::uint8_t>& buffer) {
  const FrontOptions& options = front->options;
  const TunnelServer* server = co_await open_tunnel(*s, options);
  if (server == nullptr) co_return;
  auto sealer = co_await send_header(s, server->master, buffer);
  if (!sealer) co_return;
  front->totals.up += buffer.size();
  s->touch(options.read_timeout);
  s->pumps = 2;
  asio::co_spawn(front->io, pump_up(s, front, std::move(*sealer)), ignore);
  co_await pump_down(s, front, server->master);
}

}  // namespace

FrontTask<void> serve_socks_client(std::shared_ptr<FrontState> front, FrontSocket client,
                                   FrontSocket upstream) {
  auto s = std::make_shared<Session>(front->io);
  s->client = std::move(client);
  s->upstream = std::move(upstream);
  s->fresh = s->upstream.is_open();
  std::error_code ec;
  s->client.set_option(tcp::no_delay(true), ec);
  s->client.non_blocking(true, ec);  // for write_soon() and read_now()
  s->touch(front->options.connect_timeout);
  watch(s);

  std::vector<std::uint8_t> buffer;
  if (!co_await greet(*s, buffer, front->options.login) || !co_await read_request(*s, buffer))
    co_return;
  if (const auto& only = front->options.only_target; only && !s->target.same_as(*only)) {
    diag().debug("{}: refused, not the one destination served here", s->where());
    (void)co_await send(s->client, socks5::connect_reply(socks5::Reply::not_allowed));
    s->close();
    co_return;
  }
  if (front->options.bypass.matches(s->target))
    co_await serve_direct(s, std::move(front), buffer);
  else
    co_await serve_tunneled(s, std::move(front), buffer);
}

}  // namespace tenvar::companion
