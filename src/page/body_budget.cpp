#include "page/body_budget.hpp"

namespace pw::page {

bool BodyBudget::take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

BodyBudget::Reservation::~Reservation() {
  if (budget_ && bytes_ != 0) budget_->give(bytes_);
}

bool BodyBudget::Reservation::Grow(std::size_t bytes) {
  if (!budget_ || !budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

}  // namespace pw::page
