/*
 * Reports VPN sessions as analytics events. start_session, end_session and report_crash change the
 * shared state under one mutex through with_state, then send their events after the lock is
 * released, through an EventQueue worker or through the spawn function in the options. The context
 * ids and the running session are mirrored to two files in the data folder. A heartbeat keeps the
 * session file fresh, so recover_killed_run can report, on the next start, a session whose process
 * was killed. recover_killed_run has to run before the first start_session, which overwrites that
 * same file. When the folder cannot be prepared, everything works without files.
 */
#include "analytics/analytics.hpp"

#include <system_error>
#include <utility>

#include "analytics/crash_detail.hpp"
#include "analytics/data_files.hpp"
#include "analytics/event_sender.hpp"
#include "analytics/pending_session.hpp"
#include "config/app_identity.hpp"
#include "platform/log.hpp"
#include "platform/temp_dir.hpp"

namespace tenvar::analytics {
namespace {

constexpr const char* k_platform = "windows";

// Takes the session out of the state, stops its heartbeat before the file goes
// (so no late cycle can write it back) and gathers what its end reports.
std::optional<SessionEnd> take_session(AnalyticsState& state) {
  if (!state.active) return std::nullopt;
  ActiveSession session = std::move(*state.active);
  state.active.reset();
  if (session.heartbeat) session.heartbeat->cancel();
  if (state.files) remove_file(state.session_path());
  auto [app_id, sid] = analytics_ids(state.ctx);
  // Whole seconds, rounded down: a session of 90.7 s reports 90.
  const auto elapsed = std::chrono::steady_clock::now() - session.started;
  return SessionEnd{std::move(app_id), std::move(sid), std::move(session.server),
                    std::move(session.proto),
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())};
}

}  // namespace

std::filesystem::path AnalyticsState::ctx_path() const { return data_dir / k_ctx_file; }
std::filesystem::path AnalyticsState::session_path() const { return data_dir / k_session_file; }

Analytics::Analytics(AnalyticsOptions options, AnalyticsState state)
    : options_(std::move(options)), data_dir_(state.data_dir), state_(std::move(state)) {
  // Without a spawn function, every event goes through a queue with its own worker thread. With
  // one, each event is handed to spawn as a separate task.
  if (!options_.spawn)
    queue_ = std::make_unique<EventQueue>(
        [](const std::string& url, const std::string& body, std::stop_token stop) {
          send_event(url, body, std::move(stop));
        });
}

bool Analytics::with_state(const std::function<void(AnalyticsState&)>& body) {
  std::lock_guard lock(mutex_);
  // Every step under the mutex leaves the state whole when it throws (files
  // are best effort, the session is moved out first), so one failure costs
  // that operation only, not analytics for the rest of the run.
  try {
    body(state_);
  } catch (const std::exception& error) {
    TV_ERROR(log::analytics(), "[analytics] operation failed: {}", error.what());
    return false;
  } catch (...) {
    TV_ERROR(log::analytics(), "[analytics] operation failed");
    return false;
  }
  return true;
}

void Analytics::set_ctx(const std::string& app_id, const std::string& sid) {
  with_state([&](AnalyticsState& state) {
    // An empty app id is stored as the default one, so events built from this context never carry
    // an empty app id.
    state.ctx = Ctx{app_id.empty() ? default_app_id() : app_id, sid};
    if (state.files) replace_file(state.ctx_path(), ctx_file_text(state.ctx));
  });
}

void Analytics::track_event(const std::string& app_id, const std::string& sid,
                            const std::string& event, nlohmann::json data) const {
  // Events without a session id are dropped, not kept for later.
  if (sid.empty()) {
    TV_WARN(log::analytics(), "[analytics] skip {} — no session_id yet", event);
    return;
  }
  // The replace handler substitutes invalid UTF-8 in the event data, so building the body cannot
  // throw on it.
  std::string body = build_envelope(app_id, sid, event, std::move(data), unix_now())
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string url = endpoint_url(options_.endpoint_origin);
  if (queue_) {
    queue_->post(std::move(url), std::move(body));
    return;
  }
  options_.spawn([url = std::move(url), body = std::move(body)] { send_event(url, body); });
}

void Analytics::send_end(const SessionEnd& end, const std::string& reason,
                         std::optional<std::int32_t> exit_code) const {
  nlohmann::json data{{"server", end.server},
                      {"proto", end.proto},
                      {"platform", k_platform},
                      {"duration_sec", end.duration_sec},
                      {"end_reason", reason}};
  // exit_code appears in the event only when one is given.
  if (exit_code) data["exit_code"] = *exit_code;
  track_event(end.app_id, end.sid, "vpn_session_end", std::move(data));
}

void Analytics::start_session(const std::string& server, const std::string& proto,
                              const std::string& source, const std::filesystem::path& crash_log) {
  std::optional<SessionEnd> replaced;
  std::pair<std::string, std::string> ids;
  // One hold for ending a leftover session and opening the new one, so no
  // other call can slip in between.
  const bool started = with_state([&](AnalyticsState& state) {
    replaced = take_session(state);
    ids = analytics_ids(state.ctx);
    const std::int64_t now = unix_now();
    std::unique_ptr<Heartbeat> heartbeat;
    if (state.files) {
      replace_file(state.session_path(),
                   pending_session_text({ids.first, ids.second, server, proto, source, now, now}));
      heartbeat = std::make_unique<Heartbeat>(state.session_path(), options_.heartbeat_interval);
    }
    std::optional<std::filesystem::path> log;
    if (!crash_log.empty()) log = crash_log;
    state.active = ActiveSession{server, proto, std::move(log), std::chrono::steady_clock::now(),
                                 std::move(heartbeat)};
  });
  // A leftover session is ended even when opening the new one failed, because take_session already
  // ran.
  if (replaced) send_end(*replaced, "process_exit", std::nullopt);
  if (!started) return;
  track_event(ids.first, ids.second, "vpn_session_start",
              {{"server", server}, {"proto", proto}, {"platform", k_platform}, {"source", source}});
}

void Analytics::end_session(const std::string& reason, std::optional<std::int32_t> exit_code) {
  std::optional<SessionEnd> ended;
  with_state([&](AnalyticsState& state) { ended = take_session(state); });
  if (ended) send_end(*ended, reason, exit_code);
}

void Analytics::report_crash(std::int32_t exit_code) {
  std::optional<SessionEnd> ended;
  std::string detail;
  // The session ends in the same hold that reads the crash log, so a start in
  // between cannot have its new session ended as the crash.
  with_state([&](AnalyticsState& state) {
    // Without an active session, the crash is not reported at all.
    if (!state.active) return;
    detail = crash_log_tail(state.active->crash_log);
    ended = take_session(state);
  });
  if (!ended) return;
  track_event(ended->app_id, ended->sid, "vpn_crash",
              {{"server", ended->server},
               {"proto", ended->proto},
               {"platform", k_platform},
               {"exit_code", exit_code},
               {"detail", std::move(detail)}});
  // A crash sends two events: first the crash with the log tail, then the session end with reason
  // "crash".
  send_end(*ended, "crash", exit_code);
}

std::shared_ptr<Analytics> load_analytics(AnalyticsOptions options) {
  // Without a roaming folder: the user's own temporary folder, never the
  // shared one, where another user could plant or read the records.
  std::filesystem::path dir = options.roaming_dir
                                  ? *options.roaming_dir / std::string(config::k_identifier)
                                  : platform::private_temp_dir();
  // If the folder cannot be made private, this run uses no files: the context starts empty and
  // nothing is written.
  const bool files = [&] {
    auto ready = platform::ensure_private_dir(dir, /*narrow_readable=*/true);
    if (!ready) TV_ERROR(log::analytics(), "[analytics] data folder not used: {}", ready.error());
    return static_cast<bool>(ready);
  }();
  Ctx ctx;
  if (files) {
    if (auto text = read_utf8_file(dir / k_ctx_file)) ctx = parse_ctx(*text);
  }
  return std::make_shared<Analytics>(
      std::move(options), AnalyticsState{std::move(dir), std::move(ctx), std::nullopt, files});
}

void recover_killed_run(Analytics& analytics) {
  std::optional<PendingSession> found;
  bool files = false;
  analytics.with_state([&](AnalyticsState& state) {
    files = state.files;
    if (!files) return;
    auto text = read_utf8_file(state.session_path());
    if (!text) return;  // normally no file; one that cannot be read stays
    found = parse_pending_session(*text);
    // A file that reads but does not parse is removed, so it is not found again on the next run.
    if (!found) remove_file(state.session_path());
  });
  if (!found || !files) return;
  // The file is removed outside the lock, through data_dir(), before the event goes out.
  remove_file(analytics.data_dir() / k_session_file);
  // Example: start 1000 and last alive 1600 give 600 seconds; a last-alive not after the start
  // gives 0.
  const std::uint64_t duration = found->last_alive > found->start_unix
                                     ? static_cast<std::uint64_t>(found->last_alive) -
                                           static_cast<std::uint64_t>(found->start_unix)
                                     : 0;
  analytics.track_event(found->app_id.empty() ? default_app_id() : found->app_id, found->sid,
                        "vpn_session_end",
                        {{"server", found->server},
                         {"proto", found->proto},
                         {"platform", k_platform},
                         {"duration_sec", duration},
                         {"end_reason", "killed_recovered"}});
}

nlohmann::json set_analytics_ctx(const std::string& app_id, const std::string& sid,
                                 Analytics& analytics) {
  analytics.set_ctx(app_id, sid);
  // Always reports success; set_ctx writes its own failures to the log.
  return {{"success", true}};
}

}  // namespace tenvar::analytics
