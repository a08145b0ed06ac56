/*
 * Runs a callable on a new POSIX thread with a requested stack size and blocks until it returns.
 * The name and body travel to the thread in a heap StartData, which thread_start takes over and
 * frees when the body finishes.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>

#include "platform/os_error.hpp"

namespace tenvar::platform {
namespace {

struct StartData {
  std::string name;
  std::function<void()> body;
};

void* thread_start(void* raw) {
  // Ownership arrives only after pthread_create succeeds; until then the caller's unique_ptr still
  // frees the data.
  std::unique_ptr<StartData> data(static_cast<StartData*>(raw));
  // Linux limits thread names to 15 bytes; longer names would be refused.
  pthread_setname_np(pthread_self(), data->name.substr(0, 15).c_str());
  data->body();
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_and_join(const std::string& name, std::size_t stack_bytes,
                                    std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  // A stack-size failure stays in rc, so pthread_create is skipped but the attribute is still
  // destroyed before failing.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  auto data = std::make_unique<StartData>(StartData{name, std::move(body)});
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_start, data.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  data.release();  // owned by the thread now
  pthread_join(thread, nullptr);
  return Ok{};
}

}  // namespace tenvar::platform
