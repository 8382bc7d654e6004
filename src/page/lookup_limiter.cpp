#include "page/lookup_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace pw::page {
namespace {

// Refill is counted in fractions of a failure; this keeps rounding from costing a second.
constexpr double kSlack = 1e-9;

}  // namespace

FailedLookupLimiter::FailedLookupLimiter(unsigned perMinute, std::size_t maxClients,
                                         std::function<Clock::time_point()> now)
    : perSecond_(perMinute / 60.0),
      burst_(2.0 * perMinute),
      maxClients_(std::max<std::size_t>(maxClients, 1)),
      now_(std::move(now)) {}

double FailedLookupLimiter::tokensNow(const Bucket& bucket, Clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  return std::min(burst_, bucket.tokens + std::max(elapsed, 0.0) * perSecond_);
}

std::optional<std::chrono::seconds> FailedLookupLimiter::Refusal(std::string_view client) const {
  if (perSecond_ <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(std::string(client));
  if (found == buckets_.end()) return std::nullopt;
  double tokens = tokensNow(found->second, now_());
  if (tokens + kSlack >= 1) return std::nullopt;
  return std::chrono::seconds(static_cast<long>(std::ceil((1 - tokens) / perSecond_ - kSlack)));
}

void FailedLookupLimiter::RecordFailure(std::string_view client) {
  if (perSecond_ <= 0) return;
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto [at, added] = buckets_.try_emplace(std::string(client));
  Bucket& bucket = at->second;
  if (added) {
    bucket.tokens = burst_;
    byAge_.push_front(at->first);
  } else {
    bucket.tokens = tokensNow(bucket, now);
    byAge_.splice(byAge_.begin(), byAge_, bucket.age);
  }
  bucket.age = byAge_.begin();
  bucket.at = now;
  bucket.tokens = std::max(bucket.tokens - 1, 0.0);
  if (buckets_.size() > maxClients_) {
    // A forgotten client starts again with a full bucket: the longest quiet is the one that
    // has refilled the most already.
    buckets_.erase(byAge_.back());
    byAge_.pop_back();
  }
}

std::size_t FailedLookupLimiter::ClientsForTesting() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace pw::page
