// Counts each client's failed lookups (an unknown id, a refused link signature), so that
// nobody can walk through the neighbours of an id: a token bucket per client address.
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

inline constexpr unsigned kDefaultFailedLookupsPerMinute = 10;
// Clients beyond this many are forgotten, the longest quiet first.
inline constexpr std::size_t kMaxLimitedClients = 100'000;

class FailedLookupLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `perMinute` failures a minute, in bursts of up to twice that; 0 turns the limit off.
  explicit FailedLookupLimiter(unsigned perMinute, std::size_t maxClients = kMaxLimitedClients,
                               std::function<Clock::time_point()> now = Clock::now);

  // None while `client` may still fail; otherwise the whole seconds until it may again.
  // Looking costs nothing: only failures are counted.
  std::optional<std::chrono::seconds> Refusal(std::string_view client) const;
  // Counts one failed lookup of `client`.
  void RecordFailure(std::string_view client);

  std::size_t ClientsForTesting() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
    std::list<std::string>::iterator age;
  };
  double tokensNow(const Bucket& bucket, Clock::time_point now) const;

  const double perSecond_;
  const double burst_;
  const std::size_t maxClients_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> byAge_;  // the most recent failure first
};

}  // namespace pw::page
