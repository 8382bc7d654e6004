#include "page/allowance_guard.hpp"

#include "support/log.hpp"

namespace pw::page {
namespace {

// A minute's worth at once: a rush of customers is served, a flood is held to the rate.
Rate callRate(unsigned callsPerMinute) {
  return Rate{static_cast<double>(callsPerMinute), std::chrono::seconds(60), static_cast<double>(callsPerMinute)};
}

}  // namespace

AllowanceGuard::AllowanceGuard(std::shared_ptr<const salesforce_client::APIUsage> usage, unsigned sharePercent,
                               unsigned callsPerMinute, const Now& now)
    : usage_(std::move(usage)), sharePercent_(sharePercent), now_(now), calls_(callRate(callsPerMinute), now) {}

void AllowanceGuard::SetLimits(unsigned sharePercent, unsigned callsPerMinute) {
  sharePercent_ = sharePercent;
  calls_.SetRate(callRate(callsPerMinute));
}

bool AllowanceGuard::pastShare() const {
  unsigned share = sharePercent_.load();
  if (!usage_ || share >= 100) return false;
  auto reading = usage_->Latest();
  return reading && std::uint64_t{reading->used} * 100 > std::uint64_t{reading->max} * share;
}

bool AllowanceGuard::Admit() {
  bool past = pastShare();
  {
    std::lock_guard lock(mutex_);
    if (past != closed_) {
      closed_ = past;
      auto reading = usage_->Latest();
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
    }
    if (closed_) {
      // One call a minute goes out all the same: its reply's reading may lift the guard.
      auto now = now_();
      if (now - lastProbe_ < kProbeInterval) return false;
      lastProbe_ = now;
    }
  }
  return !calls_.Take();
}

}  // namespace pw::page
