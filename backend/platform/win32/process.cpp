#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <memory>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"
#include "win32/descriptor.hpp"
#include "win32/handle.hpp"

namespace tenvar::platform {

struct Child::State {
  win32::Handle process;
  win32::Handle thread;
  DWORD pid = 0;
  std::optional<std::int32_t> status;
  win32::Handle out;  // read ends of ToPipe outputs, opened for overlapped reads
  win32::Handle err;
};

namespace {

Failure<std::string> os_failure(DWORD code) { return fail(os_error_text(static_cast<int>(code))); }

// One argument as the C runtime's and CommandLineToArgvW's parsers read it back:
// quoted when it holds blanks or quotes or is empty; backslashes are literal
// except before a quote, where they and the quote are escaped.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // they precede the closing quote
  line += L'"';
}

// An inheritable copy for the child; the original stays private to us.
Result<win32::Handle> inheritable_copy(HANDLE source) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return fail(last_os_error_text());
  return win32::Handle(copy);
}

// Anonymous pipes cannot be read with a time limit, so the read end is a
// named pipe opened for overlapped reads; the child's end is an ordinary one.
struct Pipe {
  win32::Handle read;
  win32::Handle write;  // inheritable
};

Result<Pipe> make_pipe() {
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const std::wstring name = L"\\\\.\\pipe\\tenvar-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" +
                              std::to_wstring(now.QuadPart);
    // One instance, ours first: a squatter on the name makes this fail instead.
    win32::Handle read(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
        0, nullptr));
    if (!read) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) continue;
      return os_failure(error);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    win32::Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write) return fail(last_os_error_text());
    return Pipe{std::move(read), std::move(write)};
  }
  return os_failure(ERROR_PIPE_BUSY);
}

// What the child gets as one of its standard handles, and what we keep.
struct Redirect {
  win32::Handle child_end;   // inheritable; invalid: the child gets none
  win32::Handle parent_end;  // the read end of a ToPipe output
};

Result<Redirect> prepare(Output& output, DWORD standard) {
  Redirect redirect;
  if (auto* file = std::get_if<ToFile>(&output)) {
    const HANDLE handle = win32::native(file->file);
    if (handle == nullptr) return os_failure(ERROR_INVALID_HANDLE);
    auto copy = inheritable_copy(handle);
    if (!copy) return fail(copy.error());
    redirect.child_end = std::move(*copy);
    file->file.reset();  // only the child's copy stays open past the start
  } else if (std::holds_alternative<ToPipe>(output)) {
    auto pipe = make_pipe();
    if (!pipe) return fail(pipe.error());
    redirect.parent_end = std::move(pipe->read);
    redirect.child_end = std::move(pipe->write);
  } else {
    const HANDLE own = ::GetStdHandle(standard);
    if (own != nullptr && own != INVALID_HANDLE_VALUE) {
      auto copy = inheritable_copy(own);
      if (!copy) return fail(copy.error());
      redirect.child_end = std::move(*copy);
    }
  }
  return redirect;
}

// The attribute that limits inheritance to the listed handles.
class HandleList {
 public:
  Result<void> init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::uint8_t[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail(last_os_error_text());
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return fail(last_os_error_text());
    return Ok{};
  }
  HandleList() = default;
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list
  std::unique_ptr<std::uint8_t[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// What both outputs together may still bring.
struct Budget {
  std::size_t left = SIZE_MAX;
  bool overflowed = false;
};

// A pending or finished overlapped read of one output pipe.
struct Reader {
  HANDLE pipe = nullptr;
  std::string* sink = nullptr;
  const std::function<void(std::string_view)>* stream = nullptr;  // in place of `sink` when set
  Budget* budget = nullptr;
  win32::Handle event;
  OVERLAPPED overlapped{};
  std::array<char, 65536> buffer{};
  bool pending = false;
  bool done = false;
};

// A read that would pass the bound is not kept, and nothing after it.
void take(Reader& reader, DWORD got) {
  if (reader.budget->overflowed) return;
  if (got > reader.budget->left) {
    reader.budget->overflowed = true;
    return;
  }
  reader.budget->left -= got;
  if (reader.stream != nullptr && *reader.stream)
    (*reader.stream)(std::string_view(reader.buffer.data(), got));
  else
    reader.sink->append(reader.buffer.data(), got);
}

// Starts reads until one is left pending; `done` once the pipe has ended.
Result<void> pump(Reader& reader) {
  while (!reader.done && !reader.pending && !reader.budget->overflowed) {
    ::ResetEvent(reader.event.get());
    reader.overlapped = OVERLAPPED{};
    reader.overlapped.hEvent = reader.event.get();
    if (::ReadFile(reader.pipe, reader.buffer.data(), static_cast<DWORD>(reader.buffer.size()),
                   nullptr, &reader.overlapped)) {
      DWORD got = 0;
      if (!::GetOverlappedResult(reader.pipe, &reader.overlapped, &got, FALSE))
        return fail(last_os_error_text());
      take(reader, got);
      continue;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      reader.pending = true;
    } else if (error == ERROR_BROKEN_PIPE) {
      reader.done = true;
    } else if (error != ERROR_MORE_DATA) {
      return os_failure(error);
    }
  }
  return Ok{};
}

// Takes the result of a read whose event fired.
Result<void> finish(Reader& reader) {
  DWORD got = 0;
  reader.pending = false;
  if (::GetOverlappedResult(reader.pipe, &reader.overlapped, &got, FALSE)) {
    take(reader, got);
    return Ok{};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE) {
    reader.done = true;
    return Ok{};
  }
  if (error == ERROR_MORE_DATA) {
    take(reader, got);
    return Ok{};
  }
  return os_failure(error);
}

// A read must not outlive its buffer: cancel it and wait until it is settled.
void cancel(Reader& reader) {
  if (!reader.pending) return;
  ::CancelIoEx(reader.pipe, &reader.overlapped);
  DWORD got = 0;
  ::GetOverlappedResult(reader.pipe, &reader.overlapped, &got, TRUE);
  reader.pending = false;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What a wait may take: forever without a deadline, else the time left,
// rounded up so that a timed-out wait means the deadline has passed.
DWORD wait_timeout(const Deadline& deadline) {
  if (!deadline) return INFINITE;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
}

}  // namespace

Result<Child> spawn(SpawnOptions options) {
  const std::wstring program = options.program.wstring();
  std::wstring line;
  // The program's own name is read without escapes; a path holds no quotes.
  if (program.find(L'"') != std::wstring::npos || program.find(L'\0') != std::wstring::npos)
    return os_failure(ERROR_INVALID_NAME);
  const bool quote = program.empty() || program.find_first_of(L" \t") != std::wstring::npos;
  line = quote ? L"\"" + program + L"\"" : program;
  for (const auto& argument : options.args) {
    auto wide = win32::to_wide(argument);
    // A NUL would cut the command line; invalid UTF-8 has no UTF-16 form.
    if (!wide || wide->find(L'\0') != std::wstring::npos)
      return os_failure(ERROR_INVALID_PARAMETER);
    line += L' ';
    append_argument(line, *wide);
  }
  if (line.size() >= 32767) return os_failure(ERROR_FILENAME_EXCED_RANGE);

  win32::Handle in;
  if (options.in == Input::empty) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    in.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in) return fail(last_os_error_text());
  } else if (const HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE);
             own != nullptr && own != INVALID_HANDLE_VALUE) {
    auto copy = inheritable_copy(own);
    if (!copy) return fail(copy.error());
    in = std::move(*copy);
  }
  auto out = prepare(options.out, STD_OUTPUT_HANDLE);
  if (!out) return fail(out.error());
  auto err = prepare(options.err, STD_ERROR_HANDLE);
  if (!err) return fail(err.error());

  // Only these are inherited, whatever else in this process is inheritable.
  std::vector<HANDLE> inherited;
  for (const win32::Handle* handle : {&in, &out->child_end, &err->child_end})
    if (*handle) inherited.push_back(handle->get());
  HandleList list;
  if (!inherited.empty()) {
    if (auto made = list.init(inherited); !made) return fail(made.error());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out->child_end.get();
  startup.StartupInfo.hStdError = err->child_end.get();
  startup.lpAttributeList = list.get();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (list.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (options.no_console_window) flags |= CREATE_NO_WINDOW;
  // job_ready needs nothing at the start: bind_to_job assigns the running process.

  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !inherited.empty(), flags,
                        nullptr, nullptr, &startup.StartupInfo, &started))
    return fail(last_os_error_text());

  auto* state = new Child::State;
  state->process.reset(started.hProcess);
  state->thread.reset(started.hThread);
  state->pid = started.dwProcessId;
  state->out = std::move(out->parent_end);
  state->err = std::move(err->parent_end);
  return Child(state);
}

Child::Child(State* state) noexcept : state_(state) {}
Child::Child(Child&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}
Child::~Child() { delete state_; }

std::uint32_t Child::pid() const noexcept { return state_ == nullptr ? 0 : state_->pid; }

// Exit codes are 32-bit; NTSTATUS codes of a crash read as negative numbers.
Result<std::optional<std::int32_t>> Child::try_wait() {
  if (state_->status) return state_->status;
  switch (::WaitForSingleObject(state_->process.get(), 0)) {
    case WAIT_TIMEOUT:
      return std::optional<std::int32_t>{};
    case WAIT_OBJECT_0:
      break;
    default:
      return fail(last_os_error_text());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &code)) return fail(last_os_error_text());
  state_->status = static_cast<std::int32_t>(code);
  return state_->status;
}

Result<std::int32_t> Child::wait() {
  if (state_->status) return *state_->status;
  if (::WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0)
    return fail(last_os_error_text());
  auto status = try_wait();
  if (!status) return fail(status.error());
  return **status;
}

// A forced kill ends the child with exit code 1.
Result<void> Child::kill() {
  if (state_->status) return Ok{};
  if (::TerminateProcess(state_->process.get(), 1)) return Ok{};
  const DWORD error = ::GetLastError();
  // Refused for a process that has already ended, which counts as killed.
  if (::WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0) return Ok{};
  return os_failure(error);
}

Result<bool> Child::collect(Captured& captured, Deadline deadline, std::size_t max_bytes,
                            const OutputSinks& streamed) {
  Budget budget{max_bytes, false};
  std::array<Reader, 2> readers;
  std::array<std::pair<win32::Handle*, std::string*>, 2> sources{
      std::pair{&state_->out, &captured.out}, std::pair{&state_->err, &captured.err}};
  std::array<const std::function<void(std::string_view)>*, 2> streams{&streamed.out, &streamed.err};
  for (std::size_t i = 0; i < readers.size(); ++i) {
    Reader& reader = readers[i];
    reader.sink = sources[i].second;
    reader.stream = streams[i];
    reader.budget = &budget;
    if (!*sources[i].first) {
      reader.done = true;
      continue;
    }
    reader.pipe = sources[i].first->get();
    reader.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!reader.event) return fail(last_os_error_text());
  }
  auto stop = [&] {
    for (Reader& reader : readers) cancel(reader);
  };
  // Both at once, so a child that fills one pipe never blocks while we read the other.
  for (;;) {
    for (Reader& reader : readers) {
      if (auto pumped = pump(reader); !pumped) {
        stop();
        return fail(pumped.error());
      }
    }
    if (budget.overflowed) {
      stop();
      captured.overflowed = true;
      return false;
    }
    std::array<HANDLE, 2> events{};
    std::array<Reader*, 2> which{};
    DWORD count = 0;
    for (Reader& reader : readers) {
      if (!reader.pending) continue;
      events[count] = reader.event.get();
      which[count++] = &reader;
    }
    if (count == 0) break;
    const DWORD woke =
        ::WaitForMultipleObjects(count, events.data(), FALSE, wait_timeout(deadline));
    if (woke == WAIT_TIMEOUT) {
      stop();
      return false;
    }
    if (woke >= WAIT_OBJECT_0 + count) {
      const DWORD error = ::GetLastError();
      stop();
      return os_failure(error);
    }
    if (auto finished = finish(*which[woke - WAIT_OBJECT_0]); !finished) {
      stop();
      return fail(finished.error());
    }
  }
  state_->out.reset();
  state_->err.reset();
  // A child normally ends with its outputs, but one may close them and go on running.
  switch (::WaitForSingleObject(state_->process.get(), wait_timeout(deadline))) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      return false;
    default:
      return fail(last_os_error_text());
  }
  auto status = wait();
  if (!status) return fail(status.error());
  captured.status = *status;
  return true;
}

void Child::close_outputs() noexcept {
  state_->out.reset();
  state_->err.reset();
}

std::size_t max_argument_bytes() noexcept {
  // The whole command line holds 32767 UTF-16 units with its terminator; room
  // is left for a program path of MAX_PATH, quotes and separators. A UTF-8
  // byte never takes more than one unit, so the bound holds for any text.
  return 32767 - 1 - (MAX_PATH + 3) - 2;
}

}  // namespace tenvar::platform
