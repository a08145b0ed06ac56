#pragma once

// The asynchronous task runtime: a pool for command tasks and a separate pool
// for work that blocks for long (child programs waited on), so that blocking
// jobs cannot starve ordinary commands.
//
// The blocking pool has a fixed size, whatever the machine: a job posted while
// every one of its threads is busy waits its turn in the pool's queue, in the
// order posted. Every blocking job must therefore end within a bounded time
// (a request's child is killed at its answer limit), so that the queue drains.

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace tenvar::shell {

class Runtime {
 public:
  static constexpr std::size_t k_blocking_threads = 16;

  static std::size_t default_task_workers() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
  }

  Runtime() : Runtime(default_task_workers(), k_blocking_threads) {}
  // Sizes of our own choosing: for tests that must see both a machine with
  // fewer task workers than blocking threads and one with more.
  Runtime(std::size_t task_workers, std::size_t blocking_workers)
      : task_workers_(task_workers),
        blocking_workers_(blocking_workers),
        tasks_(task_workers),
        blocking_(blocking_workers) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    tasks_.join();
    blocking_.join();
  }

  [[nodiscard]] std::size_t task_workers() const { return task_workers_; }
  [[nodiscard]] std::size_t blocking_workers() const { return blocking_workers_; }

  template <class F>
  void spawn(F&& task) {
    asio::post(tasks_, std::forward<F>(task));
  }

  template <class F>
  void spawn_blocking(F&& job) {
    asio::post(blocking_, std::forward<F>(job));
  }

 private:
  std::size_t task_workers_;
  std::size_t blocking_workers_;
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

}  // namespace tenvar::shell
