#include "page/page_guards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/fake_transport.hpp"

namespace pw::page {
namespace {

using namespace std::chrono_literals;

TEST(allowance_guard, past_the_share_only_one_call_a_minute_goes_out_and_each_turn_is_logged_once) {
  fakes::LogCapture log;
  Clock::time_point now = Clock::time_point() + 1000h;
  auto usage = std::make_shared<salesforce_client::APIUsage>();
  // The guard shares usage with the test, so each Record is seen by the next Admit. A rate of 0
  // sets no limit on calls per minute.
  AllowanceGuard guard(usage, 50, 0, [&] { return now; });
  EXPECT_TRUE(guard.Admit());  // no reading yet
  usage->Record("api-usage=5000/10000");
  EXPECT_TRUE(guard.Admit());  // at the share, not past it
  usage->Record("api-usage=5001/10000, per-app-api-usage=17/250(appName=x)");
  // The minute counts from this first refusal: 59 s later the guard still refuses, and at 60 s it
  // lets one call out.
  EXPECT_FALSE(guard.Admit());
  now += 59s;
  EXPECT_FALSE(guard.Admit());
  now += 1s;
  EXPECT_TRUE(guard.Admit());  // the minute's probe
  EXPECT_FALSE(guard.Admit());
  usage->Record("api-usage=4000/10000");
  EXPECT_TRUE(guard.Admit());
  EXPECT_TRUE(guard.Admit());
  // Eight Admit calls, three of them refused, cross the share twice: only the crossings are
  // logged.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0],
            "[ERROR] Salesforce API usage 5001/10000 is past SALESFORCE_API_SHARE (50 %): pages make no Salesforce "
            "call until it falls");
  EXPECT_EQ(log.lines()[1],
            "[ERROR] Salesforce API usage 4000/10000 is back under SALESFORCE_API_SHARE: pages call Salesforce again");
}

TEST(allowance_guard, all_page_calls_together_stay_within_the_rate) {
  Clock::time_point now = Clock::time_point() + 1000h;
  // Without a usage object there is no share to compare, so the rate alone decides.
  AllowanceGuard guard(nullptr, 50, 60, [&] { return now; });
  int admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += guard.Admit();
  EXPECT_EQ(admitted, 60);  // a minute's worth at once
  now += 2s;
  for (int i = 0; i < 100; ++i) admitted += guard.Admit();
  EXPECT_EQ(admitted, 62);  // then one a second
}

TEST(api_usage, reads_the_entries_as_salesforce_writes_them) {
  using Figures = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* value;
    Figures usage;
    Figures bursts;
  } cases[] = {
      // The forms Salesforce sends.
      {"api-usage=10018/100000; api-bursts=1/750", std::pair{10018u, 100000u}, std::pair{1u, 750u}},
      {"api-usage=18/15000", std::pair{18u, 15000u}, std::nullopt},
      {"per-app-api-usage=17/250(appName=x), api-usage=25/5000", std::pair{25u, 5000u}, std::nullopt},
      {"api-usage=25/5000;per-app-api-usage=17/250(appName=x);api-bursts=3/750", std::pair{25u, 5000u},
       std::pair{3u, 750u}},
      {"  api-bursts = 2/750 ;  api-usage = 90000/100000  ", std::pair{90000u, 100000u}, std::pair{2u, 750u}},
      // A malformed entry is skipped and hides neither a later good one nor the other entry.
      {"api-usage=x/15000; api-usage=7/15000", std::pair{7u, 15000u}, std::nullopt},
      {"api-usage=7/15000; api-usage=9/15000", std::pair{7u, 15000u}, std::nullopt},  // the first one counts
      {"api-usage=18; api-bursts=1/750", std::nullopt, std::pair{1u, 750u}},
      {"api-usage=1/0", std::nullopt, std::nullopt},  // no allowance to compare with
      {"api-usage=-1/15000", std::nullopt, std::nullopt},
      {"api-usage=99999999999/100000", std::nullopt, std::nullopt},
      {"my-api-usage=1/2", std::nullopt, std::nullopt},
      {";;,", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  auto figures = [](const std::optional<salesforce_client::APIUsageReading>& r) -> Figures {
    if (!r) return std::nullopt;
    return std::pair{r->used, r->max};
  };
  for (const auto& c : cases) {
    auto info = salesforce_client::ParseLimitInfo(c.value);
    EXPECT_EQ(figures(info.usage), c.usage) << c.value;
    EXPECT_EQ(figures(info.bursts), c.bursts) << c.value;
  }
}

TEST(allowance_guard, closes_on_the_header_salesforce_sends) {
  fakes::LogCapture log;
  auto usage = std::make_shared<salesforce_client::APIUsage>();
  AllowanceGuard guard(usage, 80, 0);
  usage->Record("api-usage=90000/100000; api-bursts=1/750");
  EXPECT_FALSE(guard.Admit());
}

TEST(flow_slots, bound_in_all_and_per_client_and_slots_come_back) {
  FlowSlots slots(3, 2);
  // Each filled optional holds its place until reset. They are declared after slots, so they are
  // destroyed before it.
  std::optional<FlowSlots::Slot> a1, a2, a3, b1, c1;
  EXPECT_EQ(slots.Take("a", a1), FlowSlots::Refusal::None);
  EXPECT_EQ(slots.Take("a", a2), FlowSlots::Refusal::None);
  // One place is still free in all, but a already holds its two.
  EXPECT_EQ(slots.Take("a", a3), FlowSlots::Refusal::ClientBusy);
  EXPECT_EQ(slots.Take("b", b1), FlowSlots::Refusal::None);
  // c holds nothing; here it is the total of three that is used up.
  EXPECT_EQ(slots.Take("c", c1), FlowSlots::Refusal::Busy);
  a1.reset();
  EXPECT_EQ(slots.Take("c", c1), FlowSlots::Refusal::None);
  a2.reset();
  b1.reset();
  c1.reset();
  for (auto* slot : {&a1, &a2}) EXPECT_EQ(slots.Take("a", *slot), FlowSlots::Refusal::None);
}

TEST(body_budget, one_client_holds_at_most_its_share_and_others_still_get_theirs) {
  BodyBudget budget(100, 30);
  {
    auto first = budget.Open("192.0.2.1");
    auto second = budget.Open("192.0.2.1");
    EXPECT_TRUE(first.Grow(20));
    EXPECT_FALSE(second.Grow(11));  // past the client's share, though the budget has room
    EXPECT_TRUE(second.Grow(10));
    auto other = budget.Open("192.0.2.2");
    EXPECT_TRUE(other.Grow(30));
    auto third = budget.Open("192.0.2.3");
    EXPECT_TRUE(third.Grow(30));
    auto fourth = budget.Open("192.0.2.4");
    EXPECT_FALSE(fourth.Grow(11));  // past the whole budget: nothing of the share is kept
    EXPECT_TRUE(fourth.Grow(10));
    EXPECT_EQ(budget.InUseForTesting(), 100u);
  }
  EXPECT_EQ(budget.InUseForTesting(), 0u);
  auto again = budget.Open("192.0.2.1");
  EXPECT_TRUE(again.Grow(30));  // the share came back with the budget
  EXPECT_FALSE(again.Grow(SIZE_MAX));
  // By default a client holds an eighth; new limits bind what follows.
  BodyBudget defaults(80);
  auto held = defaults.Open("c");
  EXPECT_FALSE(held.Grow(11));
  EXPECT_TRUE(held.Grow(10));
  defaults.SetLimits(80, 40);
  EXPECT_TRUE(held.Grow(30));
}

TEST(page_guards, a_change_of_limits_keeps_what_was_spent_scaled_to_the_new_rate) {
  Clock::time_point now = Clock::time_point() + 1000h;
  PageLimits limits;
  limits.pagesPerMinute = 60;  // bursts of 30
  PageGuards guards(limits, nullptr, [&] { return now; });
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(guards.pages.Take("c"));
  EXPECT_TRUE(guards.pages.Take("c"));
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(guards.pages.Take("d"));  // half of its burst spent
  limits.pagesPerMinute = 120;                                        // bursts of 60
  guards.Apply(limits);
  EXPECT_TRUE(guards.pages.Take("c"));                                     // still spent: no fresh burst
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(guards.pages.Take("d")) << i;  // half of the new burst left
  EXPECT_TRUE(guards.pages.Take("d"));
  now += 1s;
  EXPECT_FALSE(guards.pages.Take("c"));  // at the new rate, two a second
  EXPECT_FALSE(guards.pages.Take("c"));
  EXPECT_TRUE(guards.pages.Take("c"));
  EXPECT_EQ(guards.Limits().pagesPerMinute, 120u);
}

// Many I/O threads take from the same tables at once: no count is lost or overdrawn.
TEST(page_guards, concurrent_requests_never_overdraw_a_limit) {
  PageLimits limits;
  limits.failedLookupsPerMinute = 1;  // bursts of two: no refill within the test
  limits.callsPerMinute = 100;        // a hundred at once
  limits.maxFlows = 8;
  limits.flowsPerClient = 8;
  limits.bodyMemory = 8 << 20;
  PageGuards guards(limits, std::make_shared<salesforce_client::APIUsage>());
  std::atomic<int> lookups{0}, calls{0}, maxFlowsSeen{0}, flows{0};
  std::vector<std::thread> threads;
  auto began = Clock::now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (!guards.failedLookups.Take("198.51.100.1")) ++lookups;
        if (i % 2 == 0) guards.failedLookups.Give("198.51.100.2");  // another client's refund
        if (guards.allowance.Admit()) ++calls;
        std::optional<FlowSlots::Slot> slot;
        if (guards.flows.Take(t % 2 ? "a" : "b", slot) == FlowSlots::Refusal::None) {
          int now = ++flows;
          int seen = maxFlowsSeen.load();
          while (now > seen && !maxFlowsSeen.compare_exchange_weak(seen, now)) {
          }
          auto reservation = guards.bodies.Open(t % 2 ? "a" : "b");
          (void)reservation.Grow(1 << 20);
          --flows;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_GE(calls.load(), 100);
  EXPECT_LE(calls.load(), 100 + static_cast<int>(seconds * 100 / 60) + 1);  // what refilled meanwhile
  EXPECT_LE(maxFlowsSeen.load(), 8);
  EXPECT_EQ(guards.bodies.InUseForTesting(), 0u);
  std::optional<FlowSlots::Slot> slots[8];
  for (auto& slot : slots) EXPECT_EQ(guards.flows.Take("c", slot), FlowSlots::Refusal::None);  // all came back
}

}  // namespace
}  // namespace pw::page

namespace pw::page {
namespace {

TEST(page_guards, an_instances_share_divides_rate_and_burst_and_keeps_a_whole_token) {
  struct Case {
    Rate rate;
    unsigned instances;
    double perPeriod, burst;
  } cases[] = {
      {{60, std::chrono::seconds(60), 30}, 1, 60, 30},
      {{60, std::chrono::seconds(60), 30}, 2, 30, 15},
      {{10, std::chrono::seconds(3600), 3}, 4, 2.5, 1},  // a burst of 3/4 would never admit
      {{0, std::chrono::seconds(60), 0}, 3, 0, 0},       // off stays off
  };
  for (const auto& c : cases) {
    Rate share = ShareOf(c.rate, c.instances);
    EXPECT_DOUBLE_EQ(share.perPeriod, c.perPeriod) << c.instances;
    EXPECT_DOUBLE_EQ(share.burst, c.burst) << c.instances;
    EXPECT_EQ(share.period, c.rate.period);
  }
  // The call budget too: each of three instances makes a third of the calls.
  PageLimits limits;
  limits.callsPerMinute = 3;
  PageGuards guards(limits, nullptr, Clock::now, 3);
  EXPECT_TRUE(guards.allowance.Admit());
  EXPECT_FALSE(guards.allowance.Admit());
}

}  // namespace
}  // namespace pw::page
