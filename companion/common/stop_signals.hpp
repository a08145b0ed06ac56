#pragma once

// The system's requests to stop a serving program: SIGINT and SIGTERM on
// Linux; Ctrl+C, Ctrl+Break and the console's close, log-off and shut-down
// events on Windows.

#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

namespace tenvar::companion {

// A peer that goes away mid-write must give an error, not end the process.
void ignore_broken_pipes();

class StopSignals {
 public:
  explicit StopSignals(asio::io_context& io);
  // On Windows a console close waits for this, so the program's last writes
  // (the traffic file) happen before the system ends it.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // `stop` runs once, on the io_context's thread; `why` names the request.
  void async_wait(std::function<void(const std::string& why)> stop);

  struct State;  // the platform's own, public so its system callbacks can name it

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tenvar::companion
