#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shell/single_instance.hpp"

namespace tenvar::shell {
namespace {

using namespace std::chrono_literals;

std::string fresh_name() {
  return "tenvar-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
}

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

// Each child tries to become the primary at the same moment; a primary
// serves until the parent lets it go and exits with the number of hand-overs
// it received plus 100; a launch that handed over exits 0.
TEST(SingleInstance, SimultaneousLaunchesYieldExactlyOnePrimary) {
  const std::string name = fresh_name();
  constexpr int k_launches = 5;
  int go[2], hold[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(hold), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < k_launches; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(hold[1]);
      char c;
      (void)::read(go[0], &c, 1);  // released all together
      SingleInstance instance(name);
      auto role = instance.acquire({{"launch", std::to_string(i)}, "/"});
      if (!role) ::_exit(2);
      if (*role == InstanceRole::handed_over) ::_exit(0);
      std::atomic<int> count{0};
      instance.listen([&](Handover) { ++count; });
      (void)::read(hold[0], &c, 1);  // until the parent closes its end
      std::this_thread::sleep_for(200ms);
      ::_exit(100 + count.load());
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(hold[0]);
  ::close(go[1]);  // start

  int handed_over = 0;
  std::vector<pid_t> still_running;
  for (pid_t pid : children) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      still_running.push_back(pid);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      ++handed_over;
    }
  }
  EXPECT_EQ(handed_over, k_launches - 1);
  ASSERT_EQ(still_running.size(), 1u);
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(still_running[0], &status, 0), still_running[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 100 + k_launches - 1) << "every later launch reached the primary";
}

TEST(SingleInstance, HandsArgumentsAndFolderToThePrimary) {
  const std::string name = fresh_name();
  SingleInstance primary(name);
  ASSERT_EQ(primary.acquire({}).value(), InstanceRole::primary);
  Inbox inbox;
  primary.listen([&](Handover h) { inbox.add(std::move(h)); });

  Handover sent{{"tenvar-vpn", "--x", "привет", std::string("a\0b", 3)}, "/tmp/somewhere"};
  SingleInstance later(name);
  ASSERT_EQ(later.acquire(sent).value(), InstanceRole::handed_over);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.received[0].args, sent.args);
  EXPECT_EQ(inbox.received[0].cwd, sent.cwd);
}

// Raw clients: what a foreign or hostile peer could send.
int connect_raw(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the primary acknowledged what was sent.
bool send_raw(const std::string& name, const std::string& bytes) {
  int fd = connect_raw(name);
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

TEST(SingleInstance, DropsMalformedOversizedAndForeignHandOvers) {
  const std::string name = fresh_name();
  SingleInstance primary(name);
  ASSERT_EQ(primary.acquire({}).value(), InstanceRole::primary);
  Inbox inbox;
  primary.listen([&](Handover h) { inbox.add(std::move(h)); });

  EXPECT_FALSE(send_raw(name, framed(k_max_handover_bytes + 1, std::string(1024, 'x'))));
  EXPECT_FALSE(send_raw(name, framed(2, "{}")));
  EXPECT_FALSE(send_raw(name, framed(26, R"({"args":[1],"cwd":"/tmp"})")));
  EXPECT_FALSE(send_raw(name, framed(100, "short")));  // ends before its length

  // Another user's launch is refused (needs root to become someone else).
  if (::geteuid() == 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setuid(65534) != 0) ::_exit(3);
      ::_exit(send_raw(name, framed(encode_handover({{"x"}, "/"}))) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a foreign user was answered";
  }

  // The primary still serves a proper hand-over, and only that one arrived.
  EXPECT_TRUE(send_raw(name, framed(encode_handover({{"ok"}, "/"}))));
  ASSERT_TRUE(inbox.wait_for_count(1));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.received.size(), 1u);
  EXPECT_EQ(inbox.received[0].args, std::vector<std::string>{"ok"});
}

// Another user listening on the name first: the launch must not hand its
// arguments to it, and runs as a primary of its own.
TEST(SingleInstance, AListenerOfAnotherUserGetsNothingAndTheLaunchStartsNormally) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string name = fresh_name();
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(ready[0]);
    ::close(report[0]);
    if (::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0)
      ::_exit(4);
    (void)::write(ready[1], "r", 1);
    // Whatever any connection brings within a second is reported.
    std::string got;
    timeval limit{1, 0};
    if (int c = ::accept(fd, nullptr, nullptr); c >= 0) {
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[256];
      for (ssize_t n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, n);
    }
    (void)::write(report[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  SingleInstance launch(name);
  auto role = launch.acquire({{"tenvar-vpn", "--secret-arg"}, "/home/someone"});
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, InstanceRole::primary);
  launch.listen([](Handover) {});

  std::string leaked;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) leaked.append(buffer, n);
  int status = 0;
  ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(leaked, "") << "the other user's listener received the hand-over";
  ::close(ready[0]);
  ::close(report[0]);
}

}  // namespace
}  // namespace tenvar::shell
