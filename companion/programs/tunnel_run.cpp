#include "tunnel_run.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "client_config.hpp"
#include "crypto_start.hpp"
#include "diag.hpp"
#include "exit_codes.hpp"
#include "ini_file.hpp"
#include "socks_front.hpp"
#include "stop_signals.hpp"
#include "subscription_route.hpp"
#include "traffic_file.hpp"
#include "vpn_session.hpp"

namespace tenvar::companion {
namespace {

constexpr auto k_traffic_interval = std::chrono::seconds(1);

int fatal(int code, const std::string& line) {
  std::fprintf(stderr, "proxy-client: %s\n", line.c_str());
  std::fflush(stderr);
  return code;
}

FrontOptions front_options(const ClientConfig& config) {
  FrontOptions options;
  options.listen_host = config.local_host;
  options.listen_port = config.local_port;
  options.servers.push_back(
      {config.remote_host, config.remote_port, derive_master_key(config.password)});
  options.bypass = config.bypass;
  options.connect_timeout = config.connect_timeout;
  options.read_timeout = config.read_timeout;
  options.retry_interval = config.retry_interval;
  return options;
}

// Rewrites the traffic file every second until the front stops.
class TrafficWriter {
 public:
  TrafficWriter(asio::io_context& io, std::filesystem::path path, const SocksFront& front)
      : timer_(io), path_(std::move(path)), front_(front) {}

  void add(const TrafficTotals& more) { device_ = &more; }

  void write() {
    std::uint64_t up = front_.totals().up.load(), down = front_.totals().down.load();
    if (device_ != nullptr) {
      up += device_->up.load();
      down += device_->down.load();
    }
    auto written = write_traffic_file(path_, up, down);
    if (!written && !warned_) {
      diag().warn("{}", written.error());
      warned_ = true;
    }
  }
  void start() {
    timer_.expires_after(k_traffic_interval);
    timer_.async_wait([this](std::error_code ec) {
      if (ec) return;
      write();
      start();
    });
  }
  void stop() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::filesystem::path path_;
  const SocksFront& front_;
  const TrafficTotals* device_ = nullptr;
  bool warned_ = false;
};

}  // namespace

int run_tunnel(const std::filesystem::path& config_path, const std::string& text) {
  start_crypto_light();
  auto ini = IniFile::parse(text);
  if (!ini)
    return fatal(k_exit_config_invalid,
                 "invalid config " + config_path.string() + ": " + ini.error());
  auto config = read_client_config(*ini);
  if (!config)
    return fatal(k_exit_config_invalid,
                 "invalid config " + config_path.string() + ": " + config.error());
  set_diag_level(config->log_level);
  auto options = front_options(*config);
  if (config->whitelist) {
    // The whitelist route replaces the server of [client]: the front sits on
    // socks_port and relays through the subscription, whatever the mode.
    auto servers = subscription_servers(config->whitelist->sub);
    if (!servers) return fatal(k_exit_subscription_invalid, "[zrk] sub: " + servers.error());
    options.servers = std::move(*servers);
    options.listen_port = config->whitelist->socks_port;
  }
  // Checked before anything is touched, so that nothing is left half made.
  if (config->mode == Mode::vpn)
    if (auto refusal = vpn_mode_refusal()) return fatal(refusal->exit_code, refusal->line);

  ignore_broken_pipes();
  // One thread runs the loop and no other touches its sockets: the reactor
  // needs no locks (the resolver's thread only posts to the scheduler).
  asio::io_context io(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  // Caught from before the port listens and the device is made: a request
  // to stop during start-up waits for the loop, which undoes the routes.
  StopSignals signals(io);
  auto front = SocksFront::listen(io, options);
  if (!front) return fatal(k_exit_listen_failed, front.error());

  std::unique_ptr<VpnSession> vpn;
  if (config->mode == Mode::vpn) {
    auto session = VpnSession::start(io, *config, options.servers, config_path.parent_path());
    if (!session) return fatal(k_exit_tun_failed, session.error());
    vpn = std::move(*session);
  }

  TrafficWriter traffic(io, config_path.parent_path() / "zrk_traffic.json", **front);
  if (vpn) traffic.add(vpn->totals());
  traffic.write();
  traffic.start();
  (*front)->start();
  diag().info("SOCKS5 front on {}:{}, {} tunnel server(s), first {}:{}", config->local_host,
              (*front)->port(), options.servers.size(), options.servers.front().host,
              options.servers.front().port);

  signals.async_wait([&](const std::string& why) {
    diag().info("{}: stopping", why);
    (*front)->stop();
    if (vpn) vpn->stop();
    traffic.stop();
    io.stop();
  });
  io.run();
  traffic.write();
  if (vpn) vpn->stop();
  return k_exit_clean;
}

}  // namespace tenvar::companion
