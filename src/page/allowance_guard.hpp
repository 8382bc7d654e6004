// Guards the Salesforce organisation's daily API allowance, which every integration of the
// organisation shares: once the reported usage passes the service's share of it, pages make no
// Salesforce call (but one a minute, whose reply brings a fresh reading that can lift the guard),
// and all page-caused calls together stay within a rate. Sign-ins and renewals never pass here.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "page/token_buckets.hpp"
#include "salesforce_client/api_usage.hpp"

namespace pw::page {

// SALESFORCE_API_SHARE and SALESFORCE_CALLS_PER_MINUTE.
inline constexpr unsigned kDefaultAPISharePercent = 50;
inline constexpr unsigned kDefaultCallsPerMinute = 1200;
// While the share is passed, one call a minute still goes out.
inline constexpr std::chrono::minutes kProbeInterval{1};

class AllowanceGuard {
 public:
  // `sharePercent` of 100 never closes on usage; `callsPerMinute` of 0 sets no rate.
  AllowanceGuard(std::shared_ptr<const salesforce_client::APIUsage> usage, unsigned sharePercent,
                 unsigned callsPerMinute, const Now& now = Clock::now);

  // True when a page may make one Salesforce call now; the call is then counted. Logs one
  // "[ERROR]" line when the guard closes on the usage, and one when it opens again.
  bool Admit();
  // New limits from now on, keeping the calls counted so far.
  void SetLimits(unsigned sharePercent, unsigned callsPerMinute);

 private:
  bool pastShare() const;

  const std::shared_ptr<const salesforce_client::APIUsage> usage_;
  std::atomic<unsigned> sharePercent_;
  const Now now_;
  SharedBucket calls_;
  std::mutex mutex_;  // guards the two below
  bool closed_ = false;
  Clock::time_point lastProbe_{};
};

}  // namespace pw::page
