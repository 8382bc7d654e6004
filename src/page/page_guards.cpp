#include "page/page_guards.hpp"

#include <algorithm>

#include "metrics/metrics.hpp"

namespace pw::page {

PageGuards::PageGuards(const PageLimits& limits, std::shared_ptr<const salesforce_client::APIUsage> usage,
                       const Now& now)
    : limits(limits),
      pages(Rate{static_cast<double>(limits.pagesPerMinute), std::chrono::seconds(60),
                 std::max(1.0, limits.pagesPerMinute / 2.0)},
            kMaxBucketKeys, now),
      failedLookups(Rate{static_cast<double>(limits.failedLookupsPerMinute), std::chrono::seconds(60),
                         2.0 * limits.failedLookupsPerMinute},
                    kMaxBucketKeys, now),
      writes(Rate{static_cast<double>(limits.writesPerHour), std::chrono::seconds(3600),
                  static_cast<double>(std::min(limits.writesPerHour, kWriteBurst))},
             kMaxBucketKeys, now),
      flows(limits.maxFlows, limits.flowsPerClient),
      bodies(limits.bodyMemory),
      allowance(std::move(usage), limits.apiSharePercent, limits.callsPerMinute, now) {
  // Shown beside the flows in flight, so that an alert can tell how near they are to it.
  metrics::SetFlowsMax(limits.maxFlows);
}

}  // namespace pw::page
