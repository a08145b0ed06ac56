// libcurl for proxy-client.exe, loaded on first use. Only the "-zrkapi" road
// makes HTTP requests; linking libcurl would map it and the two dozen
// libraries it needs into every tunnel run as well. These definitions stand
// in for the few entry points the program calls and forward to the system's
// libcurl once the first of them is reached.

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  bool loaded = false;
};

template <class F>
bool bind(void* library, const char* name, F& to) {
  to = reinterpret_cast<F>(dlsym(library, name));
  return to != nullptr;
}

const Curl& curl() {
  static Curl api;
  static std::once_flag once;
  std::call_once(once, [] {
    // The library stays loaded for the rest of the process.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    Curl loaded;
    loaded.loaded = bind(library, "curl_global_init", loaded.global_init) &&
                    bind(library, "curl_easy_init", loaded.easy_init) &&
                    bind(library, "curl_easy_cleanup", loaded.easy_cleanup) &&
                    bind(library, "curl_easy_perform", loaded.easy_perform) &&
                    bind(library, "curl_easy_setopt", loaded.easy_setopt) &&
                    bind(library, "curl_easy_getinfo", loaded.easy_getinfo) &&
                    bind(library, "curl_easy_strerror", loaded.easy_strerror) &&
                    bind(library, "curl_slist_append", loaded.slist_append) &&
                    bind(library, "curl_slist_free_all", loaded.slist_free_all);
    if (loaded.loaded) api = loaded;
  });
  return api;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return curl().loaded ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr) curl().easy_cleanup(handle);
}

CURLcode curl_easy_perform(CURL* handle) { return curl().easy_perform(handle); }

// The option number tells the argument's type, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl().easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = curl().easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = curl().easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = curl().easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every piece of information is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  CURLcode result = curl().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().loaded ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().loaded ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) curl().slist_free_all(list);
}

}  // extern "C"
