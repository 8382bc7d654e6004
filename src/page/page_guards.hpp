// What one visitor may make the page spend, and the shared tables that keep count: page flows
// per client, failed lookups per client, writes per account, flows at once, the memory of
// request bodies, and the organisation's Salesforce allowance.
#pragma once

#include <cstddef>
#include <memory>

#include "page/allowance_guard.hpp"
#include "page/body_budget.hpp"
#include "page/flow_slots.hpp"
#include "page/token_buckets.hpp"

namespace pw::page {

struct PageLimits {
  // FAILED_LOOKUP_LIMIT: lookups of unknown ids (or refused signatures) a minute per client,
  // in bursts of twice that; 0 is no limit.
  unsigned failedLookupsPerMinute = 10;
  // PAGE_LIMIT: flows of account links a minute per client, in bursts of half that; 0 is no limit.
  unsigned pagesPerMinute = 60;
  // WRITE_LIMIT: writes an hour per account, in bursts of at most kWriteBurst; 0 is no limit.
  unsigned writesPerHour = 10;
  std::size_t maxFlows = kDefaultMaxFlows;
  std::size_t flowsPerClient = kDefaultFlowsPerClient;
  unsigned apiSharePercent = kDefaultAPISharePercent;  // SALESFORCE_API_SHARE
  unsigned callsPerMinute = kDefaultCallsPerMinute;    // SALESFORCE_CALLS_PER_MINUTE
  std::size_t bodyMemory = kDefaultBodyMemory;         // BODY_MEMORY_LIMIT

  bool operator==(const PageLimits&) const = default;
};

inline constexpr unsigned kWriteBurst = 3;

struct PageGuards {
  explicit PageGuards(const PageLimits& limits = {}, std::shared_ptr<const salesforce_client::APIUsage> usage = nullptr,
                      const Now& now = Clock::now);

  const PageLimits limits;
  TokenBuckets pages;          // keyed by client
  TokenBuckets failedLookups;  // keyed by client
  TokenBuckets writes;         // keyed by account id
  FlowSlots flows;
  BodyBudget bodies;
  AllowanceGuard allowance;
};

}  // namespace pw::page
