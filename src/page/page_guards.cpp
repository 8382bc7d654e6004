#include "page/page_guards.hpp"

#include <algorithm>

namespace pw::page {

PageGuards::PageGuards(const PageLimits& limits, std::shared_ptr<const salesforce_client::APIUsage> usage, Now now)
    : pages(Rate{static_cast<double>(limits.pagesPerMinute), std::chrono::seconds(60),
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
      allowance(std::move(usage), limits.apiSharePercent, limits.callsPerMinute, now) {}

}  // namespace pw::page
