// Guards the Salesforce organisation's daily API allowance, which every integration of the
// organisation shares: once the reported usage passes the service's share of it, pages make no
// Salesforce call (but one a minute, whose reply brings a fresh reading that can lift the guard),
// and all page-caused calls together stay within a rate. Sign-ins and renewals never pass here.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "page/token_buckets.hpp"
#include "salesforce_client/api_usage.hpp"

namespace pw::page {

// SALESFORCE_API_SHARE and SALESFORCE_CALLS_PER_MINUTE.
inline constexpr unsigned kDefaultAPISharePercent = 50;
inline constexpr unsigned kDefaultCallsPerMinute = 1200;
// While the share is passed, one call a minute still goes out.
inline constexpr std::chrono::minutes kProbeInterval{1};

// The rate of all page-caused calls: a minute's worth at once, so that a rush of customers is
// served and a flood is held to the rate.
Rate CallRate(unsigned callsPerMinute);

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
  // The latest reading of all instances (the shared limits keep it): it decides from now on, until
  // this instance's own reading changes. Logs the guard's closing or opening as Admit does.
  void Adopt(salesforce_client::APIUsageReading reading);
  // The latest reading, this instance's or the one adopted.
  std::optional<salesforce_client::APIUsageReading> Reading() const;

 private:
  bool pastShare(const std::optional<salesforce_client::APIUsageReading>& reading) const;
  // Logs the guard's closing or opening when `reading` changes it; true while it is closed.
  // The caller holds the lock.
  bool follow(const std::optional<salesforce_client::APIUsageReading>& reading);

  const std::shared_ptr<const salesforce_client::APIUsage> usage_;
  std::atomic<unsigned> sharePercent_;
  const Now now_;
  SharedBucket calls_;
  mutable std::mutex mutex_;  // guards the four below
  bool closed_ = false;
  Clock::time_point lastProbe_{};
  std::optional<salesforce_client::APIUsageReading> adopted_;
  std::optional<salesforce_client::APIUsageReading> ownWhenAdopted_;
  std::atomic<bool> adopting_{false};  // once a reading has been adopted
};

}  // namespace pw::page
