#pragma once

// Values the application hands to the shell once so that commands can ask for
// them by type. Registration happens on the main thread before any command is
// dispatched; lookups may then come from any worker.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace tenvar::shell {

class Managed {
 public:
  // Registers `value` under its type. A second registration of the same type
  // is refused and keeps the first, as every caller relies on one instance.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value of type T, or null when none is.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tenvar::shell
