// A value with its own lock: held only while the value is copied in or out,
// or while a short function runs on it.
#pragma once

#include <mutex>
#include <optional>

namespace qlm {

template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> g(mu_);
    value_ = std::move(value);
  }
  // Replaces the value and returns the old one.
  T exchange(T value) {
    std::lock_guard<std::mutex> g(mu_);
    std::swap(value_, value);
    return value;
  }
  template <typename F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    return f(value_);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard<std::mutex> g(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A cell that can be set once; later sets are ignored.
template <typename T>
class SetOnce {
 public:
  bool set(T value) {
    std::lock_guard<std::mutex> g(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  // The value lives as long as the cell once set, so a pointer is safe.
  const T* get() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_ ? &*value_ : nullptr;
  }
  T* get_mut() {
    std::lock_guard<std::mutex> g(mu_);
    return value_ ? &*value_ : nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace qlm
