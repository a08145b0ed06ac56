/*
 * Builds the JSON envelope for one analytics event and posts it with libcurl, logging either the
 * failure or the response status with its reason phrase. send_event blocks for up to eight seconds
 * and reports nothing to its caller: its only effects are the request and the log line. A CA file
 * set through trust_test_ca_file applies to every later send in the process.
 */
#include "analytics/event_sender.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>

#include "platform/log.hpp"

namespace tenvar::analytics {
namespace {

// Pairs of HTTP status code and reason phrase, searched in order by status_text.
constexpr std::pair<long, const char*> k_reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// curl_global_init is not thread-safe, and events are sent from many threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full size tells curl the response bytes were taken, so the body is dropped without
// ending the transfer.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

nlohmann::json build_envelope(const std::string& app_id, const std::string& sid,
                              const std::string& event, nlohmann::json data, std::int64_t t) {
  // Each envelope carries a single event in its events array, with the time t given by the caller.
  nlohmann::json item{{"data", std::move(data)}, {"event", event}, {"t", t}, {"url", k_event_url}};
  return {{"app_id", app_id},
          {"events", nlohmann::json::array({std::move(item)})},
          {"session_id", sid}};
}

std::string endpoint_url(const std::string& origin) {
  std::string url = origin;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + k_endpoint_path;
}

std::string status_text(long code) {
  // Example: 404 gives "404 Not Found", while an unlisted code such as 299 gives just "299".
  for (const auto& [known, phrase] : k_reasons)
    if (known == code) return std::to_string(code) + " " + phrase;
  return std::to_string(code);
}

namespace {
std::string& test_ca_file() {
  // A static local, so the path set by trust_test_ca_file stays for the life of the process; empty
  // means curl's default certificates are used.
  static std::string file;
  return file;
}
}  // namespace

void trust_test_ca_file(std::string pem_file) { test_ca_file() = std::move(pem_file); }

void send_event(const std::string& url, const std::string& body) {
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  // If the handle or the header list cannot be created, the send ends silently, with nothing
  // logged.
  if (!easy) return;
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return;
  // Without this curl holds larger bodies back for a 100-continue answer.
  curl_slist_append(headers.get(), "Expect:");

  char error[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // curl does not copy POSTFIELDS, so body must stay alive until curl_easy_perform returns, which
  // the reference parameter ensures for this call.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // The whole transfer, connecting included, is cut off after 8000 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 8000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // timeouts must not raise signals in worker threads
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Server certificates are then checked against the given file instead of the default bundle.
  if (!test_ca_file().empty()) curl_easy_setopt(h, CURLOPT_CAINFO, test_ca_file().c_str());

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The error buffer holds curl's detailed message when curl wrote one; otherwise the generic
    // text for the code is logged.
    TV_WARN(log::analytics(), "[analytics] send failed: {}",
            error[0] != '\0' ? error : curl_easy_strerror(code));
    return;
  }
  long status = 0;
  // An HTTP error status still counts as sent here; only transport failures are logged as failed.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  TV_INFO(log::analytics(), "[analytics] sent ({})", status_text(status));
}

}  // namespace tenvar::analytics
