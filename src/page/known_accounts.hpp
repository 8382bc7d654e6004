// The accounts that Salesforce has found of late: a link to one of them is no guess, so its
// lookups pass on the account's own budget rather than on the budget that all failed lookups
// share.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "page/token_buckets.hpp"

namespace pw::page {

// An account is known for this long after it was last found.
inline constexpr std::chrono::hours kKnownFor{24};

class KnownAccounts {
 public:
  explicit KnownAccounts(std::size_t maxAccounts = kMaxBucketKeys, Now now = Clock::now);

  // `id` was found now.
  void Found(std::string_view id);
  // Whether `id` was found within kKnownFor.
  bool Known(std::string_view id) const;

 private:
  struct Entry {
    Clock::time_point found;
    std::list<std::string>::iterator age;
  };

  const std::size_t maxAccounts_;
  const Now now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> byAge_;  // the most recently found first; beyond the bound, the last goes
};

}  // namespace pw::page
