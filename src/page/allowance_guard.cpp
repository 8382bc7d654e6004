#include "page/allowance_guard.hpp"

#include "support/log.hpp"

namespace pw::page {

Rate CallRate(unsigned callsPerMinute) {
  return Rate{static_cast<double>(callsPerMinute), std::chrono::seconds(60), static_cast<double>(callsPerMinute)};
}

AllowanceGuard::AllowanceGuard(std::shared_ptr<const salesforce_client::APIUsage> usage, unsigned sharePercent,
                               unsigned callsPerMinute, const Now& now)
    : usage_(std::move(usage)), sharePercent_(sharePercent), now_(now), calls_(CallRate(callsPerMinute), now) {}

void AllowanceGuard::SetLimits(unsigned sharePercent, unsigned callsPerMinute) {
  sharePercent_ = sharePercent;
  calls_.SetRate(CallRate(callsPerMinute));
}

std::optional<salesforce_client::APIUsageReading> AllowanceGuard::Reading() const {
  std::optional<salesforce_client::APIUsageReading> own = usage_ ? usage_->Latest() : std::nullopt;
  if (!adopting_.load(std::memory_order_acquire)) return own;  // the shared limits are off
  std::lock_guard lock(mutex_);
  auto same = [](const auto& a, const auto& b) {
    return a.has_value() == b.has_value() && (!a || (a->used == b->used && a->max == b->max));
  };
  // A reading of this instance's made since the adoption is the newest there is.
  if (adopted_ && same(own, ownWhenAdopted_)) return adopted_;
  return own;
}

bool AllowanceGuard::pastShare(const std::optional<salesforce_client::APIUsageReading>& reading) const {
  unsigned share = sharePercent_.load();
  if (share >= 100) return false;
  return reading && std::uint64_t{reading->used} * 100 > std::uint64_t{reading->max} * share;
}

void AllowanceGuard::Adopt(salesforce_client::APIUsageReading reading) {
  {
    std::lock_guard lock(mutex_);
    adopted_ = reading;
    ownWhenAdopted_ = usage_ ? usage_->Latest() : std::nullopt;
  }
  adopting_.store(true, std::memory_order_release);
  auto latest = Reading();
  std::lock_guard lock(mutex_);
  follow(latest);
}

bool AllowanceGuard::follow(const std::optional<salesforce_client::APIUsageReading>& reading) {
  bool past = pastShare(reading);
  if (past == closed_) return closed_;
  closed_ = past;
  std::string figures = reading ? std::to_string(reading->used) + "/" + std::to_string(reading->max) : "?";
  if (past) {
    log::Error("[ERROR] Salesforce API usage", figures,
               "is past SALESFORCE_API_SHARE (" + std::to_string(sharePercent_.load()) +
                   " %): pages make no Salesforce call until it falls");
    lastProbe_ = now_();
  } else {
    log::Error("[ERROR] Salesforce API usage", figures,
               "is back under SALESFORCE_API_SHARE: pages call Salesforce again");
  }
  return closed_;
}

bool AllowanceGuard::Admit() {
  auto reading = Reading();
  {
    std::lock_guard lock(mutex_);
    if (follow(reading)) {
      // One call a minute goes out all the same: its reply's reading may lift the guard.
      auto now = now_();
      if (now - lastProbe_ < kProbeInterval) return false;
      lastProbe_ = now;
    }
  }
  return !calls_.Take();
}

}  // namespace pw::page
