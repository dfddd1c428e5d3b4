#pragma once
// A value shared between threads, read and written whole under a lock.
// Used for the process-wide texts (addresses, language code, login values).
#include <mutex>
#include <utility>

namespace mv {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  // Runs f(value&) under the lock, for read-modify-write.
  template <typename F>
  auto With(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace mv
