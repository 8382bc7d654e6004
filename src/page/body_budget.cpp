#include "page/body_budget.hpp"

#include <algorithm>

namespace pw::page {

BodyBudget::BodyBudget(std::size_t bytes, std::size_t perClient)
    : whole_(bytes), perClient_(perClient != 0 ? perClient : DefaultShare(bytes)) {}

bool BodyBudget::take(const std::string& client, std::size_t bytes) {
  std::size_t share = perClient_.load();
  std::lock_guard lock(mutex_);
  std::size_t& held = byClient_[client];
  if (bytes > share || held > share - bytes) {
    if (held == 0) byClient_.erase(client);
    return false;
  }
  held += bytes;
  return true;
}

void BodyBudget::give(const std::string& client, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto found = byClient_.find(client);
  if (found == byClient_.end()) return;
  found->second -= std::min(found->second, bytes);
  if (found->second == 0) byClient_.erase(found);
}

BodyBudget::Reservation::~Reservation() {
  if (budget_ && whole_.Bytes() != 0) budget_->give(client_, whole_.Bytes());
}

bool BodyBudget::Reservation::Grow(std::size_t bytes) {
  if (!budget_ || !budget_->take(client_, bytes)) return false;
  if (!whole_.Grow(bytes)) {
    budget_->give(client_, bytes);
    return false;
  }
  return true;
}

void BodyBudget::SetLimits(std::size_t bytes, std::size_t perClient) {
  whole_.SetLimit(bytes);
  perClient_.store(perClient != 0 ? perClient : DefaultShare(bytes));
}

}  // namespace pw::page
