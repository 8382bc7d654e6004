// A value that readers take whole while a writer may replace it: each reader keeps the one it
// took for as long as it holds it, and the last holder of a replaced value frees it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace pw {

template <class T>
class Replaceable {
 public:
  explicit Replaceable(std::shared_ptr<const T> value) : value_(std::move(value)) {}

  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value replaced is freed after the lock is released, when this was its last holder.
  void Replace(std::shared_ptr<const T> next) {
    std::lock_guard lock(mutex_);
    value_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace pw
