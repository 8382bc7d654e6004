#include "page/page_guards.hpp"

#include <algorithm>

#include "metrics/metrics.hpp"

namespace pw::page {
namespace {

using std::chrono::seconds;

// Calls one instance may make a minute when `instances` share SALESFORCE_CALLS_PER_MINUTE.
unsigned callShare(unsigned callsPerMinute, unsigned instances) {
  return callsPerMinute == 0 ? 0 : std::max(1U, callsPerMinute / std::max(instances, 1U));
}

}  // namespace

Rate RateOf(Bucket bucket, const PageLimits& l) {
  switch (bucket) {
    case Bucket::Pages:
      return Rate{static_cast<double>(l.pagesPerMinute), seconds(60), std::max(1.0, l.pagesPerMinute / 2.0)};
    case Bucket::FailedLookups:
      return Rate{static_cast<double>(l.failedLookupsPerMinute), seconds(60), 2.0 * l.failedLookupsPerMinute};
    case Bucket::SharedFailedLookups:
      return Rate{static_cast<double>(l.sharedFailedLookupsPerMinute), seconds(60),
                  std::max(1.0, l.sharedFailedLookupsPerMinute / 2.0)};
    case Bucket::AccountReads:
      return Rate{static_cast<double>(l.accountReadsPerMinute), seconds(60),
                  static_cast<double>(std::min(l.accountReadsPerMinute, kAccountReadBurst))};
    case Bucket::Writes:
      return Rate{static_cast<double>(l.writesPerHour), seconds(3600),
                  static_cast<double>(std::min(l.writesPerHour, kWriteBurst))};
    case Bucket::Calls: return CallRate(l.callsPerMinute);
  }
  return {};
}

Rate ShareOf(const Rate& rate, unsigned instances) {
  if (instances <= 1 || rate.Off()) return rate;
  return Rate{rate.perPeriod / instances, rate.period, std::max(1.0, rate.burst / instances)};
}

PageGuards::PageGuards(const PageLimits& limits, std::shared_ptr<const salesforce_client::APIUsage> usage,
                       const Now& now, unsigned instances)
    : pages(ShareOf(RateOf(Bucket::Pages, limits), instances), kMaxBucketKeys, now),
      failedLookups(ShareOf(RateOf(Bucket::FailedLookups, limits), instances), kMaxBucketKeys, now),
      sharedFailedLookups(ShareOf(RateOf(Bucket::SharedFailedLookups, limits), instances), now),
      accountReads(ShareOf(RateOf(Bucket::AccountReads, limits), instances), kMaxBucketKeys, now),
      known(kMaxBucketKeys, now),
      writes(ShareOf(RateOf(Bucket::Writes, limits), instances), kMaxBucketKeys, now),
      flows(limits.maxFlows, limits.flowsPerClient),
      bodies(limits.bodyMemory, limits.bodyMemoryPerClient),
      allowance(std::move(usage), limits.apiSharePercent, callShare(limits.callsPerMinute, instances), now),
      instances_(std::max(instances, 1U)),
      limits_(limits) {
  // Shown beside the flows in flight, so that an alert can tell how near they are to it.
  metrics::SetFlowsMax(limits.maxFlows);
}

void PageGuards::Apply(const PageLimits& limits) {
  std::lock_guard lock(mutex_);
  if (limits == limits_) return;
  pages.SetRate(ShareOf(RateOf(Bucket::Pages, limits), instances_));
  failedLookups.SetRate(ShareOf(RateOf(Bucket::FailedLookups, limits), instances_));
  sharedFailedLookups.SetRate(ShareOf(RateOf(Bucket::SharedFailedLookups, limits), instances_));
  accountReads.SetRate(ShareOf(RateOf(Bucket::AccountReads, limits), instances_));
  writes.SetRate(ShareOf(RateOf(Bucket::Writes, limits), instances_));
  bodies.SetLimits(limits.bodyMemory, limits.bodyMemoryPerClient);
  allowance.SetLimits(limits.apiSharePercent, callShare(limits.callsPerMinute, instances_));
  limits_ = limits;
  limits_.maxFlows = flows.MaxFlows();
  limits_.flowsPerClient = flows.PerClient();
}

PageLimits PageGuards::Limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

}  // namespace pw::page
