#include "http_fetch.hpp"

// The Windows build's requests go through the system's WinHTTP: no libcurl is
// packaged for mingw, and WinHTTP verifies TLS against the system's store.

#include <windows.h>
#include <winhttp.h>

#include <cwchar>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/win32/wide.hpp"

namespace tenvar::companion {
namespace {

// The application sets no limit on the child; the child bounds itself. WinHTTP
// bounds each phase, not the whole exchange.
constexpr int k_connect_timeout_ms = 10'000;
constexpr int k_phase_timeout_ms = 30'000;

struct InternetClose {
  void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

// WinHTTP's own errors (12001 and up) have their texts in winhttp.dll.
std::string error_text(const char* what, DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = ::FormatMessageW(flags, ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0) {
    message = platform::win32::to_utf8_lossy(std::wstring_view(text, n));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
      message.pop_back();
  }
  ::LocalFree(text);
  if (message.empty()) message = "WinHTTP error";
  return std::string(what) + ": " + message + " (os error " + std::to_string(code) + ")";
}

RawAnswer failed(const char* what) {
  RawAnswer answer;
  answer.error = error_text(what, ::GetLastError());
  return answer;
}

RawAnswer refused(std::string why) {
  RawAnswer answer;
  answer.error = std::move(why);
  return answer;
}

}  // namespace

RawAnswer http_fetch(const ApiRequest& request, const std::optional<ProxyRoute>& proxy) {
  // WinHTTP speaks to HTTP proxies only: the partner route puts one of our own
  // in front of its SOCKS5 front.
  constexpr std::string_view k_http_proxy = "http://";
  std::optional<std::wstring> proxy_name;
  if (proxy) {
    // The bridge itself gives the front its login.
    if (!proxy->url.starts_with(k_http_proxy) || proxy->login)
      return refused("only an HTTP proxy is available through WinHTTP");
    proxy_name = platform::win32::to_wide(proxy->url.substr(k_http_proxy.size()));
    if (!proxy_name) return refused("proxy address is not valid UTF-8");
  }
  auto url = platform::win32::to_wide(request.url);
  auto method = platform::win32::to_wide(request.method);
  if (!url || !method) return refused("request is not valid UTF-8");

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url->c_str(), 0, 0, &parts)) return failed("URL not understood");
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return refused("only http and https URLs are fetched");
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  // Only the proxy given, for http and https alike and with no bypass list; no
  // proxy from the system settings either, as the Linux build.
  Internet session(proxy_name ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                              proxy_name->c_str(), WINHTTP_NO_PROXY_BYPASS, 0)
                              : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed("WinHTTP could not start");
  ::WinHttpSetTimeouts(session.get(), k_connect_timeout_ms, k_connect_timeout_ms,
                       k_phase_timeout_ms, k_phase_timeout_ms);
  Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failed("cannot reach the host");
  DWORD open_flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Internet http(::WinHttpOpenRequest(connection.get(), method->c_str(), target.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags));
  if (!http) return failed("cannot open the request");
  // The answer is handed back as it came: no redirects followed, no cookies kept.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(http.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(http.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);

  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    auto line = platform::win32::to_wide(name + ": " + value);
    if (!line) return refused("request header is not valid UTF-8");
    headers += *line + L"\r\n";
  }
  if (!headers.empty() &&
      !::WinHttpAddRequestHeaders(http.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return failed("request headers refused");

  auto size = static_cast<DWORD>(request.body.size());
  void* body =
      request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
  if (!::WinHttpSendRequest(http.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, size, size, 0))
    return failed("request not sent");
  if (!::WinHttpReceiveResponse(http.get(), nullptr)) return failed("no answer");

  DWORD status = 0, status_size = sizeof status;
  if (!::WinHttpQueryHeaders(http.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX))
    return failed("answer has no status");
  RawAnswer answer;
  if (request.method != "HEAD") {
    // Reading stops at the cap instead of holding whatever the far side sends;
    // a declared length over it is refused before any of the body is read.
    const std::string too_large =
        "answer larger than " + std::to_string(k_max_answer_body / (1024 * 1024)) + " MiB";
    wchar_t length_text[32] = {};
    DWORD length_size = sizeof length_text;
    if (::WinHttpQueryHeaders(http.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                              WINHTTP_HEADER_NAME_BY_INDEX, length_text, &length_size,
                              WINHTTP_NO_HEADER_INDEX)) {
      wchar_t* end = nullptr;
      unsigned long long length = std::wcstoull(length_text, &end, 10);
      if (end != length_text && length > k_max_answer_body) return refused(too_large);
      if (end != length_text) answer.body.reserve(static_cast<std::size_t>(length));
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      DWORD got = 0;
      if (!::WinHttpReadData(http.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got))
        return failed("answer cut off");
      if (got == 0) break;
      if (got > k_max_answer_body - answer.body.size()) return refused(too_large);
      answer.body.append(buffer.data(), got);
    }
  }
  answer.status = static_cast<std::uint16_t>(status);
  return answer;
}

}  // namespace tenvar::companion
