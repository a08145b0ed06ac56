/*
 * Performs one http or https request with libcurl's easy interface and blocks until it ends,
 * giving back the status and body or an error text. A new handle is used for each call. It carries
 * the caller's headers, method and body, and either the given SOCKS proxy with its login or no
 * proxy at all. collect() fills a Collected record through the write callback and stops at
 * k_max_answer_body. A too-large answer is reported before any other failure, so the caller sees
 * the size message.
 */
#include "http_fetch.hpp"

#include <curl/curl.h>

#include <memory>

namespace tenvar::companion {
namespace {

// The application sets no limit on the child; the child bounds itself.
constexpr long k_connect_timeout_ms = 10'000;
// CURLOPT_TIMEOUT_MS bounds the whole transfer, connect included.
constexpr long k_total_timeout_ms = 30'000;

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The handle lets the callback ask for the declared length. too_large tells a stop at the cap
// apart from other write errors.
struct Collected {
  CURL* curl = nullptr;
  std::string body;
  bool too_large = false;
};

std::string too_large_text() {
  return "answer larger than " + std::to_string(k_max_answer_body / (1024 * 1024)) + " MiB";
}

// Reading stops at the cap instead of holding whatever the far side sends.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& into = *static_cast<Collected*>(user);
  std::size_t n = size * count;
  // Space is reserved only on the first chunk, and only when a positive declared length fits the
  // cap.
  if (into.body.empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(into.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<std::uint64_t>(length) <= k_max_answer_body)
      into.body.reserve(static_cast<std::size_t>(length));
  }
  // Comparing n with the room left avoids overflow in size() + n. With 100 bytes of room, a
  // 200-byte chunk is refused whole.
  if (n > k_max_answer_body - into.body.size()) {
    into.too_large = true;
    // curl_easy_perform then fails with a write error. The flag makes http_fetch report the size
    // instead.
    return CURL_WRITEFUNC_ERROR;
  }
  into.body.append(data, n);
  return n;
}

}  // namespace

RawAnswer http_fetch(const ApiRequest& request, const std::optional<ProxyRoute>& socks_proxy) {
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
    // libcurl sends "name;" as a header with an empty value, while "name:" would remove that
    // header.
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
  // Without this, libcurl may use signals for its timeouts, which is unsafe with other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, k_connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, k_total_timeout_ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  Collected collected;
  collected.curl = c;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  // A declared length over the cap is refused before any of the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(k_max_answer_body));
  if (request.method == "HEAD") {
    // NOBODY makes libcurl send HEAD and not wait for a body.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // An explicit size sends a body with zero bytes in full. libcurl reads request.body in place,
    // and it outlives the perform.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (socks_proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, socks_proxy->url.c_str());
    // The front's login for this request alone (RFC 1929 for a SOCKS5 proxy).
    if (socks_proxy->login) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, socks_proxy->login->user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, socks_proxy->login->password.c_str());
    }
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy from the environment either
  }

  CURLcode code = curl_easy_perform(c);
  // Checked first, because stopping at the cap also gives a failure code.
  if (collected.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    answer.error = too_large_text();
    return answer;
  }
  if (code != CURLE_OK) {
    answer.error = error[0] != '\0' ? error : curl_easy_strerror(code);
    return answer;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<std::uint16_t>(status);
  answer.body = std::move(collected.body);
  return answer;
}

}  // namespace tenvar::companion
