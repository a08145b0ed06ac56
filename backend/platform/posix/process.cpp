#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/job.hpp"
#include "platform/os_error.hpp"
#include "posix/job_registry.hpp"

extern char** environ;

namespace tenvar::platform {

struct Child::State {
  pid_t pid = -1;
  // Set once reaped; from then on the pid may name another process.
  std::optional<std::int32_t> status;
  OwnedHandle out;  // read ends of ToPipe outputs
  OwnedHandle err;
  std::uint64_t job_token = 0;  // nonzero for a job-ready child
};

namespace {

// Everything the child needs, prepared before fork: between fork and exec only
// async-signal-safe calls may run, so nothing there allocates or locks.
struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // nullptr: this process's own environment
  int in = -1;                  // -1 keeps the inherited descriptor
  int out = -1;
  int err = -1;
  int report = -1;  // write end of the close-on-exec pipe that carries a pre-exec errno
  bool new_session = false;
  bool job_ready = false;
  pid_t parent = 0;
};

[[noreturn]] void report_and_exit(int report) noexcept {
  const int code = errno;
  // Four bytes to a pipe arrive whole or not at all.
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const Launch& launch) noexcept {
  // Handlers are meaningless after exec, but ignored signals would stay ignored.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &fallback, nullptr);

  if (launch.job_ready) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(launch.report);
    // The parent may have died before the prctl took hold; then nothing would kill us.
    if (::getppid() != launch.parent) ::_exit(127);
  }
  if (launch.new_session && ::setsid() < 0) report_and_exit(launch.report);
  if (launch.in >= 0 && ::dup2(launch.in, STDIN_FILENO) < 0) report_and_exit(launch.report);
  if (launch.out >= 0 && ::dup2(launch.out, STDOUT_FILENO) < 0) report_and_exit(launch.report);
  if (launch.err >= 0 && ::dup2(launch.err, STDERR_FILENO) < 0) report_and_exit(launch.report);

  // Keep 0-2 and the report pipe; exec closes the latter itself.
  const auto report = static_cast<unsigned>(launch.report);
  if (report > 3 && ::close_range(3, report - 1, 0) != 0) report_and_exit(launch.report);
  if (::close_range(report + 1, ~0U, 0) != 0) report_and_exit(launch.report);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(launch.program, launch.argv, launch.envp != nullptr ? launch.envp : environ);
  report_and_exit(launch.report);
}

// Answers the child's pid, or -1 with errno set.
pid_t fork_child(const Launch& launch) noexcept {
  // Blocked so that no handler of ours runs in the child before exec.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(launch);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return pid;
}

// PR_SET_PDEATHSIG fires when the forking *thread* ends, not the process, so
// job-ready children are forked on one thread that lives as long as the process.
class Spawner {
 public:
  // Answers the pid, or -1 with the reason in `error`.
  pid_t fork(const Launch& launch, int& error) {
    Request request{&launch};
    std::unique_lock lock(mutex_);
    if (const int failed = start_locked(); failed != 0) {
      error = failed;
      return -1;
    }
    queue_.push_back(&request);
    requested_.notify_one();
    answered_.wait(lock, [&] { return request.done; });
    error = request.error;
    return request.pid;
  }

 private:
  struct Request {
    const Launch* launch;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  int start_locked() {
    if (running_) return 0;
    // The thread inherits a full mask, so the application's signals go elsewhere.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    int error = 0;
    try {
      std::thread([this] { serve(); }).detach();
      running_ = true;
    } catch (const std::system_error& e) {
      error = e.code().value();
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
  }

  [[noreturn]] void serve() {
    ::pthread_setname_np(::pthread_self(), "tenvar-spawner");
    std::unique_lock lock(mutex_);
    for (;;) {
      requested_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const pid_t pid = fork_child(*request->launch);
      const int error = errno;
      lock.lock();
      request->pid = pid;
      request->error = pid < 0 ? error : 0;
      request->done = true;
      answered_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable requested_;
  std::condition_variable answered_;
  std::deque<Request*> queue_;
  bool running_ = false;
};

Spawner& spawner() {
  // Never destroyed: its detached thread still waits on it while the process exits.
  static Spawner* instance = new Spawner;
  return *instance;
}

// Sources of the child's 0-2 must lie above them, or one dup2 could overwrite
// the source of the next.
Result<void> lift_above_stdio(OwnedHandle& handle) {
  if (handle.get() > STDERR_FILENO) return Ok{};
  const int moved = ::fcntl(handle.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail(last_os_error_text());
  handle.reset(moved);
  return Ok{};
}

struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  Pipe pipe{OwnedHandle(fds[0]), OwnedHandle(fds[1])};
  if (auto lifted = lift_above_stdio(pipe.read); !lifted) return fail(lifted.error());
  if (auto lifted = lift_above_stdio(pipe.write); !lifted) return fail(lifted.error());
  return pipe;
}

struct Redirect {
  OwnedHandle child_end;   // becomes the child's 1 or 2; invalid for Inherit
  OwnedHandle parent_end;  // the read end of a ToPipe output
};

Result<Redirect> prepare(Output& output) {
  Redirect redirect;
  if (auto* file = std::get_if<ToFile>(&output)) {
    if (!file->file) return fail(os_error_text(EBADF));
    redirect.child_end = std::move(file->file);
  } else if (std::holds_alternative<ToPipe>(output)) {
    auto pipe = make_pipe();
    if (!pipe) return fail(pipe.error());
    redirect.parent_end = std::move(pipe->read);
    redirect.child_end = std::move(pipe->write);
  }
  if (redirect.child_end) {
    if (auto lifted = lift_above_stdio(redirect.child_end); !lifted) return fail(lifted.error());
  }
  return redirect;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// What poll may wait: forever without a deadline, else the time left, rounded
// up so that a timed-out poll means the deadline has passed.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

std::int32_t decode_status(int raw) {
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return WEXITSTATUS(raw);
}

// This process's environment with the job parent's id set to ours, for a
// job-ready child; an inherited value is replaced.
std::vector<std::string> job_environment() {
  const std::string prefix = std::string(k_job_parent_variable) + "=";
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with(prefix)) env.emplace_back(*entry);
  env.push_back(prefix + std::to_string(::getpid()));
  return env;
}

}  // namespace

Result<Child> spawn(SpawnOptions options) {
  std::vector<std::string> strings;
  strings.reserve(options.args.size() + 1);
  strings.push_back(options.program.string());
  strings.insert(strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) {
    // exec would silently cut the argument at the first NUL.
    if (s.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (options.job_ready) {
    env_strings = job_environment();
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }

  OwnedHandle in;
  if (options.in == Input::empty) {
    in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in) return fail(last_os_error_text());
    if (auto lifted = lift_above_stdio(in); !lifted) return fail(lifted.error());
  }
  auto out = prepare(options.out);
  if (!out) return fail(out.error());
  auto err = prepare(options.err);
  if (!err) return fail(err.error());
  auto report = make_pipe();
  if (!report) return fail(report.error());

  Launch launch;
  launch.program = strings.front().c_str();
  launch.argv = argv.data();
  launch.envp = envp.empty() ? nullptr : envp.data();
  launch.in = in.get();
  launch.out = out->child_end.get();
  launch.err = err->child_end.get();
  launch.report = report->write.get();
  launch.new_session = options.no_console_window;
  launch.job_ready = options.job_ready;
  launch.parent = ::getpid();

  int fork_error = 0;
  pid_t pid = -1;
  if (options.job_ready) {
    pid = spawner().fork(launch, fork_error);
  } else {
    pid = fork_child(launch);
    fork_error = errno;
  }
  if (pid < 0) return fail(os_error_text(fork_error));

  // Only the child may hold the write end now, so EOF means exec succeeded.
  in.reset();
  out->child_end.reset();
  err->child_end.reset();
  report->write.reset();

  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    if (got != static_cast<ssize_t>(sizeof child_error)) {
      // Unreadable report: the child's state is unknown, so end it.
      child_error = got < 0 ? errno : EIO;
      ::kill(pid, SIGKILL);
    }
    reap(pid);
    return fail(os_error_text(child_error));
  }

  auto* state = new Child::State;
  state->pid = pid;
  state->out = std::move(out->parent_end);
  state->err = std::move(err->parent_end);
  if (options.job_ready) state->job_token = posix::note_job_ready(pid);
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

std::uint32_t Child::pid() const noexcept {
  return state_ == nullptr ? 0 : static_cast<std::uint32_t>(state_->pid);
}

void Child::settle(int raw_status) {
  state_->status = decode_status(raw_status);
  if (state_->job_token != 0) posix::forget_job_ready(state_->pid, state_->job_token);
}

Result<std::optional<std::int32_t>> Child::try_wait() {
  if (state_->status) return state_->status;
  int raw = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(state_->pid, &raw, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return fail(last_os_error_text());
  if (reaped == 0) return std::optional<std::int32_t>{};
  settle(raw);
  return state_->status;
}

Result<std::int32_t> Child::wait() {
  if (state_->status) return *state_->status;
  int raw = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(state_->pid, &raw, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return fail(last_os_error_text());
  settle(raw);
  return *state_->status;
}

Result<void> Child::kill() {
  // Once reaped the pid is not ours any more; the child has ended, which counts as killed.
  if (state_->status) return Ok{};
  // A child that has exited but is not yet reaped still accepts the signal.
  if (::kill(state_->pid, SIGKILL) == 0 || errno == ESRCH) return Ok{};
  return fail(last_os_error_text());
}

Result<bool> Child::collect(Captured& captured, Deadline deadline, std::size_t max_bytes,
                            const OutputSinks& streamed) {
  std::array<OwnedHandle*, 2> handles{&state_->out, &state_->err};
  std::array<std::string*, 2> sinks{&captured.out, &captured.err};
  std::array<const std::function<void(std::string_view)>*, 2> streams{&streamed.out, &streamed.err};
  std::size_t total = 0;
  std::array<char, 65536> buffer;
  for (;;) {
    // Polling both keeps a child that fills one pipe from blocking while we read the other.
    std::array<pollfd, 2> fds{};
    std::array<std::size_t, 2> which{};
    nfds_t count = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (!*handles[i]) continue;
      fds[count] = pollfd{handles[i]->get(), POLLIN, 0};
      which[count++] = i;
    }
    if (count == 0) break;
    const int ready = ::poll(fds.data(), count, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (ready == 0) return false;
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const std::size_t i = which[k];
      const ssize_t got = ::read(fds[k].fd, buffer.data(), buffer.size());
      if (got > 0) {
        if (static_cast<std::size_t>(got) > max_bytes - total) {
          captured.overflowed = true;
          return false;
        }
        total += static_cast<std::size_t>(got);
        if (*streams[i])
          (*streams[i])(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        else
          sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        handles[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail(last_os_error_text());
      }
    }
  }
  // A child normally ends with its outputs, but one may close them and go on running.
  if (deadline) {
    // Readable once the child has ended. (The C library's wrapper lacks C linkage in C++.)
    OwnedHandle exited(static_cast<int>(::syscall(SYS_pidfd_open, state_->pid, 0)));
    for (;;) {
      auto status = try_wait();
      if (!status) return fail(status.error());
      if (*status) break;
      const int timeout = poll_timeout(deadline);
      if (timeout == 0) return false;
      if (!exited) {
        // No pidfd on this kernel: look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 10)));
        continue;
      }
      pollfd fd{exited.get(), POLLIN, 0};
      if (::poll(&fd, 1, timeout) < 0 && errno != EINTR) return fail(last_os_error_text());
    }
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
  // MAX_ARG_STRLEN: 32 pages, the terminating NUL included.
  return 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1;
}

}  // namespace tenvar::platform
