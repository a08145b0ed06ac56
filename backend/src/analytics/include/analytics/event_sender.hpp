#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace tenvar::analytics {

inline constexpr const char* k_event_url = "app://native/windows";
inline constexpr const char* k_endpoint_path = "/Analitica/api/analytics.php";

// One envelope holding one event; nlohmann::json keeps every object's keys sorted.
[[nodiscard]] nlohmann::json build_envelope(const std::string& app_id, const std::string& sid,
                                            const std::string& event, nlohmann::json data,
                                            std::int64_t t);

// The endpoint URL on `origin` (scheme and host, no path).
[[nodiscard]] std::string endpoint_url(const std::string& origin);

// "500 Internal Server Error"; just the number for a code without a standard phrase.
[[nodiscard]] std::string status_text(long code);

// One POST of `body` with its own client, an overall 8-second limit and no
// retry; logs the outcome. A stop request cuts it short (logged as a failure).
void send_event(const std::string& url, const std::string& body, std::stop_token stop = {});

// Test automation build only, before any event: trust the stand-in service's
// certificate (a PEM file) instead of the system's. The shipped program never
// calls it.
void trust_test_ca_file(std::string pem_file);

}  // namespace tenvar::analytics
