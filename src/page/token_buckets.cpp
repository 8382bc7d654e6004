#include "page/token_buckets.hpp"

#include <algorithm>
#include <cmath>

namespace pw::page {
namespace {

// Refill is counted in fractions of a token; this keeps rounding from costing a second.
constexpr double kSlack = 1e-9;

}  // namespace

void TokenBucket::refill(const Rate& rate, Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - at_).count();
  tokens_ = std::min(rate.burst, tokens_ + std::max(elapsed, 0.0) * rate.PerSecond());
  at_ = std::max(at_, now);
}

std::optional<std::chrono::seconds> TokenBucket::Take(const Rate& rate, Clock::time_point now) {
  if (rate.Off()) return std::nullopt;
  refill(rate, now);
  if (tokens_ + kSlack >= 1) {
    tokens_ = std::max(tokens_ - 1, 0.0);
    return std::nullopt;
  }
  return std::chrono::seconds(static_cast<long>(std::ceil((1 - tokens_) / rate.PerSecond() - kSlack)));
}

void TokenBucket::Give(const Rate& rate, Clock::time_point now) {
  if (rate.Off()) return;
  refill(rate, now);
  tokens_ = std::min(rate.burst, tokens_ + 1);
}

void TokenBucket::Rescale(const Rate& from, const Rate& to, Clock::time_point now) {
  if (from.Off()) {
    tokens_ = to.burst;
  } else {
    refill(from, now);
    tokens_ = to.Off() ? 0 : tokens_ / from.burst * to.burst;
  }
  at_ = std::max(at_, now);
}

SharedBucket::SharedBucket(Rate rate, Now now) : rate_(rate), now_(std::move(now)), bucket_(rate_, now_()) {}

std::optional<std::chrono::seconds> SharedBucket::Take() {
  auto now = now_();
  std::lock_guard lock(mutex_);
  return bucket_.Take(rate_, now);
}

void SharedBucket::Give() {
  auto now = now_();
  std::lock_guard lock(mutex_);
  bucket_.Give(rate_, now);
}

void SharedBucket::SetRate(Rate rate) {
  auto now = now_();
  std::lock_guard lock(mutex_);
  bucket_.Rescale(rate_, rate, now);
  rate_ = rate;
}

TokenBuckets::TokenBuckets(Rate rate, std::size_t maxKeys, Now now)
    : rate_(rate), maxKeys_(std::max<std::size_t>(maxKeys, 1)), now_(std::move(now)) {}

bool TokenBuckets::Off() const {
  std::lock_guard lock(mutex_);
  return rate_.Off();
}

void TokenBuckets::SetRate(Rate rate) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : entries_) entry.bucket.Rescale(rate_, rate, now);
  rate_ = rate;
}

std::optional<std::chrono::seconds> TokenBuckets::Take(std::string_view key) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  if (rate_.Off()) return std::nullopt;
  auto [at, added] = entries_.try_emplace(std::string(key));
  Entry& entry = at->second;
  if (added) {
    entry.bucket = TokenBucket(rate_, now);
    byAge_.push_front(at->first);
  } else {
    byAge_.splice(byAge_.begin(), byAge_, entry.age);
  }
  entry.age = byAge_.begin();
  auto refusal = entry.bucket.Take(rate_, now);
  if (entries_.size() > maxKeys_) {
    // A forgotten key starts again with a full bucket: the longest quiet is the one that has
    // refilled the most already.
    entries_.erase(byAge_.back());
    byAge_.pop_back();
  }
  return refusal;
}

void TokenBuckets::Give(std::string_view key) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  if (rate_.Off()) return;
  // A key forgotten meanwhile is full again: nothing to give back.
  if (auto found = entries_.find(std::string(key)); found != entries_.end()) found->second.bucket.Give(rate_, now);
}

std::size_t TokenBuckets::KeysForTesting() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pw::page
