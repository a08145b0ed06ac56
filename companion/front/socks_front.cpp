#include "socks_front.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>

#include "descriptor_shortage.hpp"
#include "diag.hpp"
#include "platform/os_error.hpp"
#include "socks_session.hpp"

namespace tenvar::companion {
namespace {

using asio::ip::tcp;

void report_crash(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    diag().error("connection ended by an internal error: {}", e.what());
  }
}

// A client is taken only with the upstream socket it will need, opened
// first: clients holding every descriptor while none can connect upstream
// would wait out their connect timeouts, and the front would serve no one.
FrontTask<> accept_loop(std::shared_ptr<FrontState> state) {
  FrontSocket upstream(state->io);
  for (;;) {
    std::error_code ec;
    if (!upstream.is_open()) upstream.open(asio::ip::tcp::v4(), ec);
    FrontSocket client(state->io);
    if (!ec) client = co_await state->acceptor.async_accept(asio::redirect_error(k_front_use, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: the connection stays queued, so
      // back off until some are free instead of spinning on it.
      if (is_descriptor_shortage(ec))
        report_descriptor_shortage("accept", ec);
      else
        diag().warn("accept failed: {}", ec.message());
      FrontTimer pause(state->io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(k_front_use, ec));
      continue;
    }
    // A socket moved from is closed, as if new: the next round opens it.
    asio::co_spawn(state->io, serve_socks_client(state, std::move(client), std::move(upstream)),
                   report_crash);
  }
}

}  // namespace

Result<std::unique_ptr<SocksFront>> SocksFront::listen(asio::io_context& io, FrontOptions options) {
  std::error_code ec;
  auto address = asio::ip::make_address(options.listen_host, ec);
  std::string where = options.listen_host + ":" + std::to_string(options.listen_port);
  if (ec) return fail("cannot listen on " + where + ": not an IP address");
  tcp::endpoint endpoint(address, options.listen_port);
  auto state =
      std::shared_ptr<FrontState>(new FrontState{io, std::move(options), FrontAcceptor(io), {}});
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + where + ": " + platform::os_error_text(ec.value()));
  return std::unique_ptr<SocksFront>(new SocksFront(std::move(state)));
}

SocksFront::~SocksFront() { stop(); }

std::uint16_t SocksFront::port() const {
  std::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

const TrafficTotals& SocksFront::totals() const { return state_->totals; }

std::uint64_t SocksFront::relayed() const {
  return state_->totals.up.load() + state_->totals.down.load();
}

void SocksFront::start() { asio::co_spawn(state_->io, accept_loop(state_), report_crash); }

void SocksFront::stop() {
  std::error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace tenvar::companion
