#pragma once

// A value or an error, for code that reports failure as data. Narrow on
// purpose: construct from a value or from `fail(error)`, test, then read.

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tenvar {

template <class E>
struct Failure {
  E error;
};

template <class E>
[[nodiscard]] Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

[[nodiscard]] inline Failure<std::string> fail(const char* error) { return {std::string(error)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  template <class G>
  Result(Failure<G> failure) : error_(std::move(failure.error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  [[nodiscard]] T& value() & { return checked(); }
  [[nodiscard]] const T& value() const& { return const_cast<Result*>(this)->checked(); }
  [[nodiscard]] T&& value() && { return std::move(checked()); }
  [[nodiscard]] E& error() & { return error_; }
  [[nodiscard]] const E& error() const& { return error_; }
  [[nodiscard]] E&& error() && { return std::move(error_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  T& checked() {
    assert(value_.has_value());
    return *value_;
  }
  // Kept apart rather than in a variant: GCC 12 misreports moves out of
  // variant<string, string> at -O2 as freeing unallocated memory.
  std::optional<T> value_;
  E error_{};
};

struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(Ok) {}  // NOLINT: implicit by design
  template <class G>
  Result(Failure<G> failure) : error_(std::move(failure.error)), failed_(true) {}  // NOLINT

  [[nodiscard]] bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return !failed_; }
  [[nodiscard]] const E& error() const& {
    assert(failed_);
    return error_;
  }
  [[nodiscard]] E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace tenvar
