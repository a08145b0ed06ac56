#include "analytics/event_sender.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/log.hpp"

namespace tenvar::analytics {
namespace {

// curl_global_init is not thread-safe, and events are sent from many threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Non-zero aborts the transfer; curl calls this at least once a second, also
// while it waits for an answer.
int check_stop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string& test_ca_file() {
  static std::string file;
  return file;
}

}  // namespace

void trust_test_ca_file(std::string pem_file) { test_ca_file() = std::move(pem_file); }

void send_event(const std::string& url, const std::string& body, std::stop_token stop) {
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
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
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 8000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // timeouts must not raise signals in worker threads
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (!test_ca_file().empty()) curl_easy_setopt(h, CURLOPT_CAINFO, test_ca_file().c_str());

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    TV_WARN(log::analytics(), "[analytics] send failed: {}",
            error[0] != '\0' ? error : curl_easy_strerror(code));
    return;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  TV_INFO(log::analytics(), "[analytics] sent ({})", status_text(status));
}

}  // namespace tenvar::analytics
