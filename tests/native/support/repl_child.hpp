/*
 * Runs the command driver as a child wired by two pipes: request lines go to its standard input,
 * and one answer line each comes back from its standard output. call wraps a command in a
 * {cmd,args} JSON line for call_line; finish and kill_hard end the child through reap, and the
 * destructor kills and reaps anything left.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tenvar::testing {

// The command driver as a child with its own environment, fed one line at a
// time; killed and reaped when the object goes.
class ReplChild {
 public:
  ReplChild(const std::filesystem::path& program, const std::string& analytics_origin,
            const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    // The child sees this process's environment followed by extra_env.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::string flag = "--analytics-origin";
    std::string origin = analytics_origin;
    char* argv[] = {path.data(), flag.data(), origin.data(), nullptr};

    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's ends out of the child, while dup2 gives the child its
    // copies on 0 and 1 without the flag; if a pipe fails, pid_ stays -1.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ReplChild(const ReplChild&) = delete;
  ReplChild& operator=(const ReplChild&) = delete;
  ~ReplChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  // Sends one request line; the parsed answer line, or null when none came within 20 s.
  nlohmann::json call_line(const std::string& line) {
    std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    std::string answer;
    char c = 0;
    while (true) {
      pollfd p{from_, POLLIN, 0};
      // Reading a byte at a time consumes nothing past the newline; 20 s of silence, an error or
      // end of file gives null.
      if (::poll(&p, 1, 20'000) <= 0 || ::read(from_, &c, 1) != 1) return nullptr;
      if (c == '\n') break;
      answer.push_back(c);
    }
    // With exceptions off, a malformed line becomes a discarded value instead of throwing.
    return nlohmann::json::parse(answer, nullptr, false);
  }

  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object()) {
    return call_line(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
  }

  // Closes the input and waits for a clean end (its sends finish first).
  int finish() {
    ::close(to_);
    to_ = -1;
    return reap(std::chrono::seconds(30));
  }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    reap(std::chrono::seconds(10));
  }

 private:
  // Polls every 10 ms, then past the limit kills and blocks, so a hung child cannot stall the
  // test; returns the wait status, or -1 if waitpid failed at once.
  int reap(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = -1;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace tenvar::testing
