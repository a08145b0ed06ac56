#include "analytics/event_sender.hpp"

#include <windows.h>

#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "platform/win32/message_text.hpp"
#include "platform/win32/wide.hpp"

namespace tenvar::analytics {
namespace {

constexpr auto k_limit = std::chrono::milliseconds(8000);

// WinHTTP's own messages for the failures an event meets, as the system words
// them; its message table is not present everywhere (Wine has none).
std::string winhttp_error_text(DWORD code) {
  std::string text = platform::win32::message_text(code, L"winhttp.dll");
  if (text.empty()) {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        text = "The operation timed out";
        break;
      case ERROR_WINHTTP_OPERATION_CANCELLED:
        text = "The operation was canceled";
        break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        text = "The server name or address could not be resolved";
        break;
      case ERROR_WINHTTP_CANNOT_CONNECT:
        text = "A connection with the server could not be established";
        break;
      case ERROR_WINHTTP_CONNECTION_ERROR:
        text = "The connection with the server was reset or terminated";
        break;
      case ERROR_WINHTTP_INVALID_URL:
        text = "The URL is invalid";
        break;
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        text = "The URL does not use a recognized protocol";
        break;
      case ERROR_WINHTTP_SECURE_FAILURE:
        text = "A security error occurred";
        break;
      default:
        text = "WinHTTP error";
        break;
    }
  }
  return text + " (os error " + std::to_string(code) + ")";
}

struct Handle {
  HINTERNET value = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value != nullptr) ::WinHttpCloseHandle(value);
  }
  explicit operator bool() const { return value != nullptr; }
};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, left.count()));
}

// What one request came to: a status, a WinHTTP error, or nothing to report
// (the client could not be built).
struct Outcome {
  std::optional<DWORD> status;
  DWORD error = 0;
};

Outcome failed(DWORD code) { return {std::nullopt, code}; }

Outcome post(const std::string& url, const std::string& body,
             std::chrono::steady_clock::time_point deadline) {
  auto wide_url = platform::win32::to_wide(url);
  if (!wide_url) return failed(ERROR_WINHTTP_INVALID_URL);

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide_url->c_str(), 0, 0, &parts)) return failed(::GetLastError());
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  // A new client per event: nothing is shared or reused between sends.
  Handle session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return {};
  Handle connection(::WinHttpConnect(session.value, host.c_str(), parts.nPort, 0));
  if (!connection) return failed(::GetLastError());
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Handle request(::WinHttpOpenRequest(connection.value, L"POST", path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return failed(::GetLastError());

  // Each phase gets at most the whole budget, so the request itself ends too;
  // the overall limit is the caller's.
  const int all = remaining_ms(deadline);
  if (!::WinHttpSetTimeouts(request.value, all, all, all, all)) return failed(::GetLastError());
  if (body.size() > MAXDWORD) return failed(ERROR_INVALID_PARAMETER);
  const auto size = static_cast<DWORD>(body.size());
  if (!::WinHttpSendRequest(request.value, L"Content-Type: application/json",
                            static_cast<DWORD>(-1L), const_cast<char*>(body.data()), size, size, 0))
    return failed(::GetLastError());
  if (!::WinHttpReceiveResponse(request.value, nullptr)) return failed(::GetLastError());

  DWORD status = 0;
  DWORD length = sizeof status;
  if (!::WinHttpQueryHeaders(request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                             WINHTTP_NO_HEADER_INDEX))
    return failed(::GetLastError());
  return {status, 0};
}

// Shared by the sending task and the request's own thread.
struct Pending {
  std::mutex mutex;
  std::condition_variable_any finished;
  std::optional<Outcome> outcome;
};

}  // namespace

// WinHTTP bounds each phase, not the whole request, so the request runs on a
// thread of its own and the task stops waiting at the overall limit or at a
// stop request; a request left behind ends by its phase timeouts and reports
// nothing.
void send_event(const std::string& url, const std::string& body, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + k_limit;
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, url, body, deadline] {
      Outcome outcome = post(url, body, deadline);
      std::lock_guard lock(pending->mutex);
      pending->outcome = outcome;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread, no client
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->finished.wait_until(lock, stop, deadline,
                                    [&] { return pending->outcome.has_value(); })) {
    lock.unlock();
    const bool cut = stop.stop_requested() && std::chrono::steady_clock::now() < deadline;
    TV_WARN(log::analytics(), "[analytics] send failed: {}",
            winhttp_error_text(cut ? ERROR_WINHTTP_OPERATION_CANCELLED : ERROR_WINHTTP_TIMEOUT));
    return;
  }
  const Outcome outcome = *pending->outcome;
  lock.unlock();
  if (outcome.status) {
    TV_INFO(log::analytics(), "[analytics] sent ({})",
            status_text(static_cast<long>(*outcome.status)));
  } else if (outcome.error != 0) {
    TV_WARN(log::analytics(), "[analytics] send failed: {}", winhttp_error_text(outcome.error));
  }
}

}  // namespace tenvar::analytics
