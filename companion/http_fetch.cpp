/*
 * Performs one HTTP(S) request through libcurl's easy interface and answers the status and body,
 * or an error text with status 0. Headers go into a curl_slist, the write callback gathers the
 * body into the answer, and a given proxy replaces any from the environment.
 */
#include "http_fetch.hpp"

#include <curl/curl.h>

#include <memory>

namespace tenvar::companion {
namespace {

// The application sets no limit on the child; the child bounds itself.
constexpr long k_connect_timeout_ms = 10'000;
constexpr long k_total_timeout_ms = 30'000;

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Returning the full count tells libcurl every byte was taken; any other count would abort the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

RawAnswer http_fetch(const ApiRequest& request, const std::optional<std::string>& socks_proxy) {
  RawAnswer answer;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    answer.error = "libcurl could not start";
    return answer;
  }
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    answer.error = "libcurl could not start";
    return answer;
  }
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& [name, value] : request.headers) {
    // An empty value is written as "Name;", libcurl's form for sending a header with no value,
    // since "Name:" would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) {
      answer.error = "out of memory";
      return answer;
    }
    (void)headers.release();
    headers.reset(grown);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, k_connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, k_total_timeout_ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  // HEAD needs NOBODY; as a custom method libcurl would still wait for a body.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (socks_proxy)
    curl_easy_setopt(c, CURLOPT_PROXY, socks_proxy->c_str());
  else
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy from the environment either

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // A failed transfer leaves no partial body behind.
    answer.body.clear();
    answer.error = error[0] != '\0' ? error : curl_easy_strerror(code);
    return answer;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<std::uint16_t>(status);
  return answer;
}

}  // namespace tenvar::companion
