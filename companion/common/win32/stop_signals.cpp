#include <windows.h>

#include <asio/post.hpp>
#include <condition_variable>
#include <mutex>

#include "stop_signals.hpp"

namespace tenvar::companion {

void ignore_broken_pipes() {}  // Winsock reports a closed peer as an error only

// The console's handler runs on a thread of its own, so the one waiting
// instance is reached through this shared state.
struct StopSignals::State {
  explicit State(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  std::function<void(const std::string&)> stop;
  std::string asked;  // the first request's name, kept until someone waits
};

namespace {

std::mutex g_mutex;
std::condition_variable g_finished;
StopSignals::State* g_current = nullptr;

const char* event_name(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "console closed";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    case CTRL_SHUTDOWN_EVENT:
      return "shut-down";
    default:
      return "console event";
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  std::unique_lock lock(g_mutex);
  StopSignals::State* state = g_current;
  if (state == nullptr) return FALSE;  // not serving: the default ends the process
  if (state->asked.empty()) {
    state->asked = event_name(event);
    if (state->stop) asio::post(state->io, [state] { state->stop(state->asked); });
  }
  // After these the system ends the process as soon as the handler returns.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    g_finished.wait(lock,
                    [state] { return g_current != state; });  // the pointer only: it may be gone
  return TRUE;
}

}  // namespace

StopSignals::StopSignals(asio::io_context& io) : state_(std::make_unique<State>(io)) {
  std::lock_guard lock(g_mutex);
  g_current = state_.get();
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lock(g_mutex);
  if (g_current == state_.get()) g_current = nullptr;
  g_finished.notify_all();
}

void StopSignals::async_wait(std::function<void(const std::string& why)> stop) {
  std::lock_guard lock(g_mutex);
  state_->stop = std::move(stop);
  // A request made during start-up is answered once the loop runs.
  if (!state_->asked.empty())
    asio::post(state_->io, [state = state_.get()] { state->stop(state->asked); });
}

}  // namespace tenvar::companion
