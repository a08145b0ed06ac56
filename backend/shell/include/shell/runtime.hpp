#pragma once

// The asynchronous task runtime: a pool for command tasks and a separate pool
// for work that blocks for long (child programs waited on), so that blocking
// jobs cannot starve ordinary commands.

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace tenvar::shell {

class Runtime {
 public:
  Runtime()
      : tasks_(std::max<std::size_t>(4, std::thread::hardware_concurrency())),
        blocking_(k_blocking_threads) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    tasks_.join();
    blocking_.join();
  }

  template <class F>
  void spawn(F&& task) {
    asio::post(tasks_, std::forward<F>(task));
  }

  template <class F>
  void spawn_blocking(F&& job) {
    asio::post(blocking_, std::forward<F>(job));
  }

 private:
  static constexpr std::size_t k_blocking_threads = 16;
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

}  // namespace tenvar::shell
