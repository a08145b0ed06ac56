#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_dir.hpp"
#include "shell/single_instance.hpp"

namespace tenvar::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t k_nobody = 65534;

// A fresh folder others may pass through but not list, as a home or /tmp is
// to them; the endpoint goes into its private subfolder "own".
class Root {
 public:
  Root() {
    std::string pattern = (fs::temp_directory_path() / "tenvar-instance-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0711);
  }
  ~Root() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] std::string endpoint(const fs::path& below = "own") const {
    return (path_ / below / "com.tenvar.test.instance").string();
  }

 private:
  fs::path path_;
};

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Handover> received;

  void add(Handover h) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(h));
    changed.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return received.size() >= n; });
  }
};

// The exit code of `pid` once it ends within `limit`; killed and nullopt if not.
std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// True when a byte arrives on `fd` within `limit`.
bool byte_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &c, 1) == 1;
}

// A forked child keeps only what it is given: no copy of another pipe's end
// may hold that pipe open.
void close_all_but(std::initializer_list<int> keep) {
  for (int fd = 3; fd < 1024; ++fd)
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

// One launch in a process of its own, as the application makes it: exits 0
// once handed over, 2 when the guard failed; as the primary it sends a byte on
// its report pipe, serves until the parent closes its hold pipe and exits
// 100 + the hand-overs it received. With `go` it starts once it reads a byte there.
struct Launch {
  pid_t pid = -1;
  int report = -1;  // read end
  int hold = -1;    // write end

  // With `memory_cap`, the launch may map at most that many bytes.
  static Launch start(const std::string& endpoint, int go = -1, rlim_t memory_cap = 0) {
    int report_pipe[2], hold_pipe[2];
    if (::pipe(report_pipe) != 0 || ::pipe(hold_pipe) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      close_all_but({report_pipe[1], hold_pipe[0], go});
      if (memory_cap != 0) {
        const rlimit cap{memory_cap, memory_cap};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
      }
      char c;
      if (go >= 0) (void)::read(go, &c, 1);
      SingleInstance instance(endpoint);
      auto role = instance.acquire({{"launch"}, "/"});
      if (!role) ::_exit(2);
      if (*role == InstanceRole::handed_over) ::_exit(0);
      std::atomic<int> count{0};
      instance.listen([&](Handover) { ++count; });
      (void)::write(report_pipe[1], "P", 1);
      (void)::read(hold_pipe[0], &c, 1);
      ::_exit(100 + count.load());
    }
    ::close(report_pipe[1]);
    ::close(hold_pipe[0]);
    return Launch{pid, report_pipe[0], hold_pipe[1]};
  }
  // Lets a primary go and gives its exit code (100 + hand-overs received).
  std::optional<int> release() {
    ::close(hold);
    hold = -1;
    return exit_within(pid, 10s);
  }
  void close_pipes() {
    if (report >= 0) ::close(report);
    if (hold >= 0) ::close(hold);
    report = hold = -1;
  }
};

// A primary that was SIGKILLed: its socket file stays behind.
void leave_a_killed_primarys_file(const std::string& endpoint) {
  Launch dead = Launch::start(endpoint);
  ASSERT_TRUE(byte_within(dead.report, 10s)) << "no primary";
  ::kill(dead.pid, SIGKILL);
  ::waitpid(dead.pid, nullptr, 0);
  dead.close_pipes();
  struct stat st {};
  ASSERT_EQ(::lstat(endpoint.c_str(), &st), 0) << "the killed primary left no file";
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
}

// Many launches at the same moment, on a clean slate and over a dead
// primary's file alike: exactly one primary, reached by every other launch.
TEST(SingleInstance, SimultaneousLaunchesYieldExactlyOnePrimary) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "over a killed primary's file" : "nothing there before");
    Root root;
    const std::string endpoint = root.endpoint();
    if (stale) leave_a_killed_primarys_file(endpoint);
    constexpr int k_launches = 6;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<Launch> launches;
    for (int i = 0; i < k_launches; ++i) launches.push_back(Launch::start(endpoint, go[0]));
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], std::string(k_launches, 'g').data(), k_launches), k_launches);
    ::close(go[1]);  // all at once

    std::vector<Launch*> primaries;
    int handed_over = 0;
    for (Launch& launch : launches) {
      pollfd p{launch.report, POLLIN, 0};
      const auto deadline = Clock::now() + 10s;
      for (;;) {
        int status = 0;
        if (::waitpid(launch.pid, &status, WNOHANG) == launch.pid) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
          ++handed_over;
          launch.pid = -1;
          break;
        }
        char c = 0;
        if (::poll(&p, 1, 10) == 1 && (p.revents & POLLIN) != 0 &&
            ::read(launch.report, &c, 1) == 1) {
          primaries.push_back(&launch);
          break;
        }
        if (Clock::now() >= deadline) {
          ADD_FAILURE() << "a launch neither handed over nor became the primary";
          break;
        }
      }
    }
    EXPECT_EQ(handed_over, k_launches - 1);
    EXPECT_EQ(primaries.size(), 1u);
    for (Launch* primary : primaries)
      EXPECT_EQ(primary->release(), std::optional<int>(100 + k_launches - 1))
          << "every later launch reached the primary";
    for (Launch& launch : launches) {
      if (launch.pid > 0 && launch.hold >= 0) (void)launch.release();
      launch.close_pipes();
    }
  }
}

// A killed primary's file does not stop the next launch from becoming the
// primary, and the one after that reaches it.
TEST(SingleInstance, AKilledPrimarysSocketFileIsTakenOver) {
  Root root;
  const std::string endpoint = root.endpoint();
  leave_a_killed_primarys_file(endpoint);
  SingleInstance next(endpoint);
  auto role = next.acquire({});
  ASSERT_TRUE(role) << role.error();
  ASSERT_EQ(*role, InstanceRole::primary);
  Inbox inbox;
  next.listen([&](Handover h) { inbox.add(std::move(h)); });
  SingleInstance later(endpoint);
  ASSERT_EQ(later.acquire({{"later"}, "/"}).value(), InstanceRole::handed_over);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.received[0].args, std::vector<std::string>{"later"});
}

// Also through a folder whose path is too long for a socket address.
TEST(SingleInstance, HandsArgumentsAndFolderToThePrimary) {
  Root root;
  for (const fs::path& below : {fs::path("own"), fs::path(std::string(120, 'd')) / "own"}) {
    SCOPED_TRACE(below.string());
    const std::string endpoint = root.endpoint(below);
    SingleInstance primary(endpoint);
    ASSERT_EQ(primary.acquire({}).value(), InstanceRole::primary);
    Inbox inbox;
    primary.listen([&](Handover h) { inbox.add(std::move(h)); });

    Handover sent{{"tenvar-vpn", "--x", "привет", std::string("a\0b", 3)}, "/tmp/somewhere"};
    SingleInstance later(endpoint);
    ASSERT_EQ(later.acquire(sent).value(), InstanceRole::handed_over);
    ASSERT_TRUE(inbox.wait_for_count(1));
    EXPECT_EQ(inbox.received[0].args, sent.args);
    EXPECT_EQ(inbox.received[0].cwd, sent.cwd);
  }
}

TEST(SingleInstance, TheEndpointIsASocketFileInTheUsersPrivateFolder) {
  EXPECT_EQ(fs::path(instance_endpoint_name("com.tenvar.vpn.windows")),
            platform::private_temp_dir() / "com.tenvar.vpn.windows.instance");
  Root root;
  const std::string endpoint = root.endpoint();
  SingleInstance primary(endpoint);
  ASSERT_EQ(primary.acquire({}).value(), InstanceRole::primary);
  struct stat st {};
  ASSERT_EQ(::lstat(fs::path(endpoint).parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(endpoint.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

sockaddr_un address(const std::string& name, bool abstract, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;
  std::memcpy(addr.sun_path + at, name.data(), std::min(name.size(), sizeof addr.sun_path - 2));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size() +
                               (abstract ? 0 : 1));
  return addr;
}

// Raw clients: what a foreign or hostile peer could send.
int connect_raw(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  socklen_t len = 0;
  sockaddr_un addr = address(path, false, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the primary acknowledged what was sent.
bool send_raw(const std::string& path, const std::string& bytes) {
  int fd = connect_raw(path);
  if (fd < 0) return false;
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char ack = 0;
  bool acked = ::recv(fd, &ack, 1, 0) == 1;
  ::close(fd);
  return acked;
}

std::string framed(std::uint32_t size, const std::string& body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return out + body;
}
std::string framed(const std::string& body) {
  return framed(static_cast<std::uint32_t>(body.size()), body);
}

// Runs `body` as user nobody in a child; its exit code.
template <class F>
int as_nobody(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0) ::_exit(3);
    ::_exit(body());
  }
  return exit_within(pid, 20s).value_or(-1);
}

TEST(SingleInstance, DropsMalformedOversizedAndForeignHandOvers) {
  Root root;
  const std::string endpoint = root.endpoint();
  SingleInstance primary(endpoint);
  ASSERT_EQ(primary.acquire({}).value(), InstanceRole::primary);
  Inbox inbox;
  primary.listen([&](Handover h) { inbox.add(std::move(h)); });

  EXPECT_FALSE(send_raw(endpoint, framed(k_max_handover_bytes + 1, std::string(1024, 'x'))));
  EXPECT_FALSE(send_raw(endpoint, framed(2, "{}")));
  EXPECT_FALSE(send_raw(endpoint, framed(26, R"({"args":[1],"cwd":"/tmp"})")));
  EXPECT_FALSE(send_raw(endpoint, framed(100, "short")));  // ends before its length

  // Another user cannot reach the endpoint at all; with its folder opened to
  // everyone, the primary still refuses the other user by its credentials.
  if (::geteuid() == 0) {
    const std::string handover = framed(encode_handover({{"x"}, "/"}));
    EXPECT_EQ(as_nobody([&] { return connect_raw(endpoint) < 0 ? 0 : 1; }), 0)
        << "another user reached the endpoint";
    const fs::path folder = fs::path(endpoint).parent_path();
    ::chmod(folder.c_str(), 0777);
    ::chmod(endpoint.c_str(), 0777);
    EXPECT_EQ(as_nobody([&] { return connect_raw(endpoint) >= 0 ? 0 : 4; }), 0)
        << "the open folder did not let the other user in: the check below tells nothing";
    EXPECT_EQ(as_nobody([&] { return send_raw(endpoint, handover) ? 1 : 0; }), 0)
        << "a foreign user was answered";
    ::chmod(folder.c_str(), 0700);
  }

  // The primary still serves a proper hand-over, and only that one arrived.
  EXPECT_TRUE(send_raw(endpoint, framed(encode_handover({{"ok"}, "/"}))));
  ASSERT_TRUE(inbox.wait_for_count(1));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.received.size(), 1u);
  EXPECT_EQ(inbox.received[0].args, std::vector<std::string>{"ok"});
}

// What this process maps now, in bytes.
rlim_t mapped_now() {
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// A peer of the same user that announces a hand-over of 4 GiB and then keeps
// its connection busy is dropped at once, without the primary taking room for
// it (it may map only 1 GiB more than the test does), and a real launch that
// comes after it is still handed over.
TEST(SingleInstance, APeerAnnouncingAHugeHandOverIsDroppedAndServingGoesOn) {
  Root root;
  const std::string endpoint = root.endpoint();
  Launch primary = Launch::start(endpoint, -1, mapped_now() + (rlim_t{1} << 30));
  ASSERT_TRUE(byte_within(primary.report, 10s)) << "no primary";

  int peer = connect_raw(endpoint);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "\xff\xff\xff\xff", 4, MSG_NOSIGNAL), 4);
  // One byte now and then, so that only the primary can end the connection;
  // ended, it answers nothing.
  bool dropped = false, answered = false;
  for (auto until = Clock::now() + 10s; !dropped && !answered && Clock::now() < until;) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char c = 0;
      ssize_t n = ::recv(peer, &c, 1, 0);
      dropped = n <= 0;
      answered = n > 0;
    } else {
      dropped = ::send(peer, "x", 1, MSG_NOSIGNAL) < 0;
    }
  }
  ::close(peer);
  EXPECT_TRUE(dropped) << "the primary kept reading what was announced";
  EXPECT_FALSE(answered);

  Launch later = Launch::start(endpoint);
  EXPECT_EQ(exit_within(later.pid, 20s), std::optional<int>(0))
      << "the next launch was not handed over";
  later.close_pipes();
  EXPECT_EQ(primary.release(), std::optional<int>(101));
  primary.close_pipes();
}

enum class Squat { binds, full_queue, reads };

// User nobody takes the endpoint's name in every place open to it before any
// launch: the abstract socket namespace every user shares, and the endpoint
// path itself; or, with `own_folder`, the user's private folder, made first
// as nobody's. It keeps whatever it squats until `stop` closes, then reports
// on `report` everything any connection brought it.
pid_t start_squatter(const Root& root, Squat squat, bool own_folder, int ready, int stop,
                     int report) {
  // ready, stop and report: the squatter's ends of the three pipes.
  const std::string endpoint = root.endpoint();
  if (own_folder) {
    fs::create_directory(fs::path(endpoint).parent_path());
    ::chmod(fs::path(endpoint).parent_path().c_str(), 0777);
    (void)::chown(fs::path(endpoint).parent_path().c_str(), k_nobody, k_nobody);
  }
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  close_all_but({ready, stop, report});
  if (::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0) ::_exit(3);
  std::vector<int> listeners;
  for (bool abstract : {true, false}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    socklen_t len = 0;
    sockaddr_un addr = address(endpoint, abstract, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      continue;  // a private folder keeps it out
    }
    if (squat != Squat::binds) ::listen(fd, 0);
    if (squat == Squat::full_queue) {
      // Its own connections fill the queue: a blocking connect would wait for good.
      for (int i = 0; i < 64; ++i) {
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) break;
      }
    }
    listeners.push_back(fd);
  }
  if (listeners.empty()) ::_exit(4);
  (void)::write(ready, "r", 1);
  std::string got;
  std::vector<int> connections;
  for (;;) {
    std::vector<pollfd> fds{{stop, POLLIN, 0}};
    if (squat == Squat::reads) {
      for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
      for (int fd : connections) fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (i <= listeners.size()) {
        int c = ::accept(fds[i].fd, nullptr, nullptr);
        if (c >= 0) connections.push_back(c);
      } else {
        char buffer[256];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0) {
          ::close(fds[i].fd);
          std::erase(connections, fds[i].fd);
        }
      }
    }
  }
  (void)::write(report, got.data(), got.size());
  ::_exit(0);
}

// Another user who takes the name first neither stops a launch (no window,
// exit 101) nor holds it in connect, nor gets its hand-over, nor splits the
// user's launches into primaries of their own where it can be helped.
TEST(SingleInstance, ASquatByAnotherUserNeitherStopsNorHoldsALaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const struct {
    const char* name;
    Squat squat;
  } squats[] = {{"binds without listening", Squat::binds},
                {"listens with a full queue", Squat::full_queue},
                {"listens and reads", Squat::reads}};
  for (bool own_folder : {false, true}) {
    for (const auto& s : squats) {
      SCOPED_TRACE(std::string(s.name) + (own_folder ? ", in the user's folder made first" : ""));
      Root root;
      int ready[2], stop[2], report[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(stop), 0);
      ASSERT_EQ(::pipe(report), 0);
      pid_t squatter = start_squatter(root, s.squat, own_folder, ready[1], stop[0], report[1]);
      ::close(ready[1]);
      ::close(stop[0]);
      ::close(report[1]);
      ASSERT_TRUE(byte_within(ready[0], 10s)) << "the squatter did not start";

      Launch first = Launch::start(root.endpoint());
      EXPECT_TRUE(byte_within(first.report, 10s)) << "the first launch did not start";
      Launch second = Launch::start(root.endpoint());
      if (own_folder) {
        // No folder of the user's own: each launch starts alone.
        EXPECT_TRUE(byte_within(second.report, 10s)) << "the second launch did not start";
        EXPECT_EQ(second.release(), std::optional<int>(100));
        EXPECT_EQ(first.release(), std::optional<int>(100));
      } else {
        EXPECT_EQ(exit_within(second.pid, 10s), std::optional<int>(0)) << "not handed over";
        EXPECT_EQ(first.release(), std::optional<int>(101)) << "the hand-over went elsewhere";
      }
      first.close_pipes();
      second.close_pipes();

      ::close(stop[1]);
      std::string leaked;
      char buffer[256];
      for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        leaked.append(buffer, static_cast<std::size_t>(n));
      EXPECT_EQ(exit_within(squatter, 10s), std::optional<int>(0));
      EXPECT_EQ(leaked, "") << "the other user received a hand-over";
      ::close(ready[0]);
      ::close(report[0]);
    }
  }
}

}  // namespace
}  // namespace tenvar::shell
