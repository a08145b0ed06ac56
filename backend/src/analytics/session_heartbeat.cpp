/*
 * Keeps an open session's file marked alive from its own thread: each cycle sleeps the interval,
 * then rewrites the record with a fresh last_alive, until a stop request or an unreadable file
 * ends the loop.
 */
#include "analytics/session_heartbeat.hpp"

#include "analytics/data_files.hpp"
#include "analytics/pending_session.hpp"

namespace tenvar::analytics {

void session_heartbeat(std::stop_token stop, const std::filesystem::path& file,
                       std::chrono::seconds interval) {
  std::mutex sleep_mutex;
  std::condition_variable_any wake;
  while (true) {
    {
      std::unique_lock lock(sleep_mutex);
      // The predicate is always false, so the wait ends only on timeout or on a stop request; the
      // local mutex serves this wait alone.
      wake.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    auto text = read_utf8_file(file);
    if (!text) return;
    auto session = parse_pending_session(*text);
    // An unparseable record is left as it is and tried again next cycle.
    if (!session) continue;
    session->last_alive = unix_now();
    replace_file(file, pending_session_text(*session));
  }
}

Heartbeat::Heartbeat(std::filesystem::path file, std::chrono::seconds interval)
    : thread_([file = std::move(file), interval](std::stop_token stop) {
        session_heartbeat(stop, file, interval);
      }) {}

void Heartbeat::cancel() {
  // Makes a second cancel, including the destructor's after an explicit one, do nothing.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace tenvar::analytics
