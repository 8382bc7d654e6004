#include "support/memory_budget.hpp"

#include <utility>

namespace pw {

bool MemoryBudget::take(std::size_t bytes) {
  std::size_t used = used_.load();
  std::size_t limit = limit_.load();
  do {
    if (bytes > limit || used > limit - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Resize(0);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool MemoryBudget::Reservation::Grow(std::size_t bytes) {
  if (!budget_ || !budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

bool MemoryBudget::Reservation::Resize(std::size_t bytes) {
  if (bytes > bytes_) return Grow(bytes - bytes_);
  if (budget_ && bytes < bytes_) budget_->give(bytes_ - bytes);
  bytes_ = bytes;
  return true;
}

}  // namespace pw
