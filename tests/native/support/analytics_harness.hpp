#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "support/http_capture.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {

// A fresh temporary folder, a capture server and an Analytics sending to it.
// Events are sent in the caller's thread, so they arrive in call order and
// none is in flight when a test ends.
struct AnalyticsHarness {
  explicit AnalyticsHarness(std::chrono::seconds heartbeat = std::chrono::seconds(1200),
                            int status = 200)
      : server(status) {
    std::filesystem::create_directories(roaming());
    analytics = analytics::load_analytics(options(heartbeat));
  }

  [[nodiscard]] analytics::AnalyticsOptions options(std::chrono::seconds heartbeat) {
    analytics::AnalyticsOptions o;
    o.endpoint_origin = server.origin();
    o.heartbeat_interval = heartbeat;
    o.spawn = [this](std::function<void()> task) {
      if (before_send) std::exchange(before_send, nullptr)();
      task();
    };
    o.roaming_dir = roaming();
    return o;
  }

  [[nodiscard]] std::filesystem::path roaming() const { return tmp.path() / "roaming"; }
  [[nodiscard]] std::filesystem::path data_dir() const {
    return roaming() / "com.tenvar.vpn.windows";
  }
  [[nodiscard]] std::filesystem::path session_file() const {
    return data_dir() / "tv_analytics_session.json";
  }

  // Every captured envelope, parsed.
  [[nodiscard]] std::vector<nlohmann::json> envelopes() const {
    std::vector<nlohmann::json> all;
    for (const auto& request : server.requests())
      all.push_back(nlohmann::json::parse(request.body));
    return all;
  }

  ScopedTmpdir tmp;
  HttpCapture server;
  std::function<void()> before_send;  // runs once, at the next send
  std::shared_ptr<analytics::Analytics> analytics;
};

}  // namespace tenvar::testing
