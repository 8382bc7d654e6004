#include "page/page_guards.hpp"

#include <algorithm>

#include "metrics/metrics.hpp"

namespace pw::page {
namespace {

using std::chrono::seconds;

Rate pageRate(const PageLimits& l) {
  return Rate{static_cast<double>(l.pagesPerMinute), seconds(60), std::max(1.0, l.pagesPerMinute / 2.0)};
}
Rate failedLookupRate(const PageLimits& l) {
  return Rate{static_cast<double>(l.failedLookupsPerMinute), seconds(60), 2.0 * l.failedLookupsPerMinute};
}
Rate sharedFailedLookupRate(const PageLimits& l) {
  return Rate{static_cast<double>(l.sharedFailedLookupsPerMinute), seconds(60),
              std::max(1.0, l.sharedFailedLookupsPerMinute / 2.0)};
}
Rate accountReadRate(const PageLimits& l) {
  return Rate{static_cast<double>(l.accountReadsPerMinute), seconds(60),
              static_cast<double>(std::min(l.accountReadsPerMinute, kAccountReadBurst))};
}
Rate writeRate(const PageLimits& l) {
  return Rate{static_cast<double>(l.writesPerHour), seconds(3600),
              static_cast<double>(std::min(l.writesPerHour, kWriteBurst))};
}

}  // namespace

PageGuards::PageGuards(const PageLimits& limits, std::shared_ptr<const salesforce_client::APIUsage> usage,
                       const Now& now)
    : pages(pageRate(limits), kMaxBucketKeys, now),
      failedLookups(failedLookupRate(limits), kMaxBucketKeys, now),
      sharedFailedLookups(sharedFailedLookupRate(limits), now),
      accountReads(accountReadRate(limits), kMaxBucketKeys, now),
      known(kMaxBucketKeys, now),
      writes(writeRate(limits), kMaxBucketKeys, now),
      flows(limits.maxFlows, limits.flowsPerClient),
      bodies(limits.bodyMemory, limits.bodyMemoryPerClient),
      allowance(std::move(usage), limits.apiSharePercent, limits.callsPerMinute, now),
      limits_(limits) {
  // Shown beside the flows in flight, so that an alert can tell how near they are to it.
  metrics::SetFlowsMax(limits.maxFlows);
}

void PageGuards::Apply(const PageLimits& limits) {
  std::lock_guard lock(mutex_);
  if (limits == limits_) return;
  pages.SetRate(pageRate(limits));
  failedLookups.SetRate(failedLookupRate(limits));
  sharedFailedLookups.SetRate(sharedFailedLookupRate(limits));
  accountReads.SetRate(accountReadRate(limits));
  writes.SetRate(writeRate(limits));
  bodies.SetLimits(limits.bodyMemory, limits.bodyMemoryPerClient);
  allowance.SetLimits(limits.apiSharePercent, limits.callsPerMinute);
  limits_ = limits;
  limits_.maxFlows = flows.MaxFlows();
  limits_.flowsPerClient = flows.PerClient();
}

PageLimits PageGuards::Limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

}  // namespace pw::page
