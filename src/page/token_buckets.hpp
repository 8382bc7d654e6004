// Token buckets: one for a single budget (all page-caused Salesforce calls), and a table of them
// keyed by client or account, so that nobody spends more than a fair share of what the service
// spends for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pw::page {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

// Keys beyond this many are forgotten, the longest quiet first.
inline constexpr std::size_t kMaxBucketKeys = 100'000;

// `perPeriod` tokens a `period`, in bursts of up to `burst`; a rate of 0 turns the bucket off
// (it never refuses).
struct Rate {
  double perPeriod = 0;
  std::chrono::seconds period{60};
  double burst = 0;
  bool Off() const { return perPeriod <= 0 || burst <= 0; }
  double PerSecond() const { return perPeriod / static_cast<double>(period.count()); }
};

// One bucket, not synchronised: its owner holds the lock.
class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(const Rate& rate, Clock::time_point now) : tokens_(rate.burst), at_(now) {}
  // Takes one token; none when there was one, otherwise the whole seconds until there is.
  std::optional<std::chrono::seconds> Take(const Rate& rate, Clock::time_point now);
  // Gives one token back, never beyond the burst.
  void Give(const Rate& rate, Clock::time_point now);
  // The bucket under a new rate: as full as it was, in proportion to the new burst, so that what
  // was spent stays spent. One that was off starts full.
  void Rescale(const Rate& from, const Rate& to, Clock::time_point now);

 private:
  void refill(const Rate& rate, Clock::time_point now);
  double tokens_ = 0;
  Clock::time_point at_{};
};

// One bucket shared by every caller.
class SharedBucket {
 public:
  explicit SharedBucket(Rate rate, Now now = Clock::now);
  std::optional<std::chrono::seconds> Take();
  // Gives back a token that Take took and that turned out not to be spent.
  void Give();
  // A new rate, keeping what was spent (TokenBucket::Rescale).
  void SetRate(Rate rate);

 private:
  Rate rate_;
  const Now now_;
  std::mutex mutex_;
  TokenBucket bucket_;
};

// A bucket per key, each full when first seen; at most `maxKeys` are kept.
class TokenBuckets {
 public:
  explicit TokenBuckets(Rate rate, std::size_t maxKeys = kMaxBucketKeys, Now now = Clock::now);

  // Takes one of `key`'s tokens: none when it had one, otherwise the whole seconds until it has.
  std::optional<std::chrono::seconds> Take(std::string_view key);
  // Gives back a token that Take took and that turned out not to be spent.
  void Give(std::string_view key);
  bool Off() const;
  // A new rate for every key, keeping what each has spent (TokenBucket::Rescale).
  void SetRate(Rate rate);

  std::size_t KeysForTesting() const;

 private:
  struct Entry {
    TokenBucket bucket;
    std::list<std::string>::iterator age;
  };

  Rate rate_;  // guarded by mutex_, as the entries
  const std::size_t maxKeys_;
  const Now now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> byAge_;  // the most recently used first
};

}  // namespace pw::page
