#include "kx_run.hpp"

#include <cstdio>
#include <functional>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "crypto_start.hpp"
#include "diag.hpp"
#include "exit_codes.hpp"
#include "socks_front.hpp"
#include "stop_signals.hpp"
#include "subscription_route.hpp"

namespace tenvar::companion {
namespace {

constexpr auto k_limit_check = std::chrono::milliseconds(100);
constexpr std::uint64_t k_megabyte = 1024 * 1024;

int fatal(int code, const std::string& line) {
  std::fprintf(stderr, "Kx: %s\n", line.c_str());
  std::fflush(stderr);
  return code;
}

// Ends the loop once the front has relayed `limit` bytes.
class LimitWatch {
 public:
  LimitWatch(asio::io_context& io, const SocksFront& front, std::uint64_t limit)
      : timer_(io), front_(front), limit_(limit) {}
  void start(std::function<void()> reached) {
    reached_ = std::move(reached);
    arm();
  }
  void stop() { timer_.cancel(); }

 private:
  void arm() {
    timer_.expires_after(k_limit_check);
    timer_.async_wait([this](std::error_code ec) {
      if (ec) return;
      if (front_.relayed() >= limit_) {
        diag().info("traffic limit of {} bytes reached: stopping", limit_);
        reached_();
        return;
      }
      arm();
    });
  }
  asio::steady_timer timer_;
  const SocksFront& front_;
  std::uint64_t limit_;
  std::function<void()> reached_;
};

}  // namespace

int run_kx(const KxOptions& kx) {
  start_crypto_light();
  auto servers = subscription_servers(kx.sub);
  if (!servers) return fatal(k_exit_subscription_invalid, "-sub: " + servers.error());
  FrontOptions options;
  options.listen_host = kx.listen;
  options.listen_port = kx.port;
  options.servers = std::move(*servers);

  ignore_broken_pipes();
  // One thread runs the loop and no other touches its sockets: the reactor
  // needs no locks (the resolver's thread only posts to the scheduler).
  asio::io_context io(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  // Caught from before the port listens: whoever sees it listening may stop
  // the program at once, and that request waits for the loop.
  StopSignals signals(io);
  auto front = SocksFront::listen(io, std::move(options));
  if (!front) return fatal(k_exit_listen_failed, front.error());
  (*front)->start();
  diag().info("SOCKS5 on {}:{} for {}", kx.listen, (*front)->port(),
              kx.name.empty() ? "(no name)" : kx.name);

  auto stop = [&] {
    (*front)->stop();
    io.stop();
  };
  std::optional<LimitWatch> limit;
  if (kx.limit_mb > 0) {
    limit.emplace(io, **front, static_cast<std::uint64_t>(kx.limit_mb) * k_megabyte);
    limit->start(stop);
  }
  signals.async_wait([&](const std::string& why) {
    diag().info("{}: stopping", why);
    stop();
  });
  io.run();
  return k_exit_clean;
}

}  // namespace tenvar::companion
