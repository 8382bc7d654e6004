// What visitors may make the page spend, and the shared tables that keep count: page flows
// per client, failed lookups per client and in all, reads per account, writes per account,
// flows at once, the memory of request bodies, and the organisation's Salesforce allowance.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "page/allowance_guard.hpp"
#include "page/body_budget.hpp"
#include "page/flow_slots.hpp"
#include "page/known_accounts.hpp"
#include "page/token_buckets.hpp"

namespace pw::page {

struct PageLimits {
  // FAILED_LOOKUP_LIMIT: lookups of unknown ids (or refused signatures) a minute per client,
  // in bursts of twice that; 0 is no limit.
  unsigned failedLookupsPerMinute = 10;
  // SHARED_FAILED_LOOKUP_LIMIT: lookups of ids not found of late, a minute, all clients
  // together, in bursts of half that; 0 is no limit.
  unsigned sharedFailedLookupsPerMinute = 120;
  // PAGE_LIMIT: flows of account links a minute per client, in bursts of half that; 0 is no limit.
  unsigned pagesPerMinute = 60;
  // ACCOUNT_READ_LIMIT: lookups a minute per account, whatever the client, in bursts of at
  // most kAccountReadBurst; 0 is no limit.
  unsigned accountReadsPerMinute = 30;
  // WRITE_LIMIT: writes an hour per account, in bursts of at most kWriteBurst; 0 is no limit.
  unsigned writesPerHour = 10;
  std::size_t maxFlows = kDefaultMaxFlows;
  std::size_t flowsPerClient = kDefaultFlowsPerClient;
  unsigned apiSharePercent = kDefaultAPISharePercent;  // SALESFORCE_API_SHARE
  unsigned callsPerMinute = kDefaultCallsPerMinute;    // SALESFORCE_CALLS_PER_MINUTE
  std::size_t bodyMemory = kDefaultBodyMemory;         // BODY_MEMORY_LIMIT
  // BODY_MEMORY_PER_CLIENT: what one client's bodies may hold together; 0 is an eighth of bodyMemory.
  std::size_t bodyMemoryPerClient = 0;

  bool operator==(const PageLimits&) const = default;
};

inline constexpr unsigned kWriteBurst = 3;
inline constexpr unsigned kAccountReadBurst = 10;

// The buckets that decide a request's admission, each at the rate its limit gives.
enum class Bucket { Pages, FailedLookups, SharedFailedLookups, AccountReads, Writes, Calls };
Rate RateOf(Bucket bucket, const PageLimits& limits);

// One instance's share of a rate when `instances` share the limits: 1/instances of the rate and
// of the burst, and never a burst too small to hold one token.
Rate ShareOf(const Rate& rate, unsigned instances);

class SharedLimits;

struct PageGuards {
  // `instances` (INSTANCES) is how many instances serve the same customers: the buckets here hold
  // this one's share, for when the limits cannot be shared.
  explicit PageGuards(const PageLimits& limits = {}, std::shared_ptr<const salesforce_client::APIUsage> usage = nullptr,
                      const Now& now = Clock::now, unsigned instances = 1);
  PageGuards(const PageGuards&) = delete;
  PageGuards& operator=(const PageGuards&) = delete;

  // The limits from now on: every count so far is kept, scaled to the new rates, so that a
  // change hands out no fresh budget. The flows at once stay as they were made.
  void Apply(const PageLimits& limits);
  PageLimits Limits() const;

  TokenBuckets pages;                // keyed by client
  TokenBuckets failedLookups;        // keyed by client
  SharedBucket sharedFailedLookups;  // one for all clients
  TokenBuckets accountReads;         // keyed by account id
  KnownAccounts known;               // accounts found of late
  TokenBuckets writes;               // keyed by account id
  // Flows at once, the bodies' memory and the connections stay each instance's own: they bound
  // this process's memory and descriptors, which no other instance spends.
  FlowSlots flows;
  BodyBudget bodies;
  AllowanceGuard allowance;
  // The limits that all instances share, when they are (REDIS_URL): set before serving. Taken
  // there first; these buckets decide only when the shared ones cannot be reached.
  std::shared_ptr<SharedLimits> shared;

 private:
  const unsigned instances_;
  mutable std::mutex mutex_;  // guards limits_
  PageLimits limits_;
};

}  // namespace pw::page
