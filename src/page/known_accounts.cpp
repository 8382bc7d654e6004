#include "page/known_accounts.hpp"

#include <algorithm>

namespace pw::page {

KnownAccounts::KnownAccounts(std::size_t maxAccounts, Now now)
    : maxAccounts_(std::max<std::size_t>(maxAccounts, 1)), now_(std::move(now)) {}

void KnownAccounts::Found(std::string_view id) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto [at, added] = entries_.try_emplace(std::string(id));
  if (added) {
    byAge_.push_front(at->first);
  } else {
    byAge_.splice(byAge_.begin(), byAge_, at->second.age);
  }
  at->second = Entry{now, byAge_.begin()};
  if (entries_.size() > maxAccounts_) {
    entries_.erase(byAge_.back());
    byAge_.pop_back();
  }
}

bool KnownAccounts::Known(std::string_view id) const {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(id));
  return found != entries_.end() && now - found->second.found < kKnownFor;
}

}  // namespace pw::page
