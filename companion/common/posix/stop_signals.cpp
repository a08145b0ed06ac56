/*
 * Turns SIGINT and SIGTERM into a call on the io_context's thread through an asio signal_set, and
 * ignores SIGPIPE process-wide.
 */
#include <csignal>

#include <asio/signal_set.hpp>

#include "stop_signals.hpp"

namespace tenvar::companion {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

struct StopSignals::State {
  explicit State(asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
  asio::signal_set signals;
};

StopSignals::StopSignals(asio::io_context& io) : state_(std::make_unique<State>(io)) {}

StopSignals::~StopSignals() = default;

void StopSignals::async_wait(std::function<void(const std::string& why)> stop) {
  state_->signals.async_wait([stop = std::move(stop)](std::error_code ec, int signal) {
    // A cancelled wait, as when the set is destroyed, carries an error and calls nothing.
    if (!ec) stop("signal " + std::to_string(signal));
  });
}

}  // namespace tenvar::companion
