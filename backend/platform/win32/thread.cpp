#include "platform/thread.hpp"

#include <windows.h>

#include <process.h>

#include <memory>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"
#include "win32/handle.hpp"

namespace tenvar::platform {
namespace {

struct StartData {
  std::string name;
  std::function<void()> body;
};

// Looked up at run time: older systems lack it, and a name is only a debugging aid.
void set_thread_name(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetThreadDescription")));
  auto wide = win32::to_wide(name);
  if (set != nullptr && wide) set(::GetCurrentThread(), wide->c_str());
}

unsigned __stdcall thread_start(void* raw) {
  std::unique_ptr<StartData> data(static_cast<StartData*>(raw));
  set_thread_name(data->name);
  data->body();
  return 0;
}

}  // namespace

Result<void> run_on_thread_and_join(const std::string& name, std::size_t stack_bytes,
                                    std::function<void()> body) {
  if (stack_bytes > 0xFFFFFFFFu) return fail(os_error_text(ERROR_INVALID_PARAMETER));
  auto data = std::make_unique<StartData>(StartData{name, std::move(body)});
  // The C runtime's own thread start, so its per-thread state is set up; the
  // size is the stack's reservation, not its first commit.
  const uintptr_t started =
      ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_start, data.get(),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (started == 0) return fail(last_os_error_text());
  data.release();  // owned by the thread now
  win32::Handle thread(reinterpret_cast<HANDLE>(started));
  ::WaitForSingleObject(thread.get(), INFINITE);
  return Ok{};
}

}  // namespace tenvar::platform
