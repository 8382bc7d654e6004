/*
 * Checks a limiter that counts failed lookups per client, on a clock the tests move by hand.
 * RecordFailure spends from the client's allowance, and Refusal tells how long the client must
 * wait, or nullopt if it may go on. Time earns failures back up to a burst of twice the rate per
 * minute, and the table holds a bounded number of clients.
 */
#include "page/lookup_limiter.hpp"

#include <gtest/gtest.h>

namespace pw::page {
namespace {

using namespace std::chrono_literals;
using Clock = FailedLookupLimiter::Clock;

class lookup_limiter : public testing::Test {
 protected:
  FailedLookupLimiter make(unsigned perMinute, std::size_t maxClients = kMaxLimitedClients) {
    // The limiter reads now_ through this fixture, so a test moves time by adding to now_.
    return FailedLookupLimiter(perMinute, maxClients, [this] { return now_; });
  }
  void fail(FailedLookupLimiter& limiter, std::string_view client, int times) {
    for (int i = 0; i < times; ++i) limiter.RecordFailure(client);
  }
  Clock::time_point now_ = Clock::time_point() + 1000h;
};

TEST_F(lookup_limiter, allows_a_burst_of_twice_the_rate_then_refuses_until_a_failure_is_earned_back) {
  auto limiter = make(10);
  fail(limiter, "192.0.2.1", 19);
  EXPECT_EQ(limiter.Refusal("192.0.2.1"), std::nullopt);
  fail(limiter, "192.0.2.1", 1);
  EXPECT_EQ(limiter.Refusal("192.0.2.1"), 6s);  // 10 a minute: one every six seconds
  now_ += 5s;
  EXPECT_EQ(limiter.Refusal("192.0.2.1"), 1s);
  now_ += 1s;
  EXPECT_EQ(limiter.Refusal("192.0.2.1"), std::nullopt);
  fail(limiter, "192.0.2.1", 1);
  EXPECT_NE(limiter.Refusal("192.0.2.1"), std::nullopt);
  // Other clients are counted apart; a quiet minute refills ten.
  EXPECT_EQ(limiter.Refusal("192.0.2.2"), std::nullopt);
  now_ += 60s;
  fail(limiter, "192.0.2.1", 10);
  EXPECT_NE(limiter.Refusal("192.0.2.1"), std::nullopt);
}

TEST_F(lookup_limiter, refill_stops_at_the_burst) {
  auto limiter = make(10);
  fail(limiter, "c", 1);
  now_ += 24h;
  // A day at ten a minute would earn 14400, yet twenty failures are enough to be refused.
  fail(limiter, "c", 20);
  EXPECT_NE(limiter.Refusal("c"), std::nullopt);
}

TEST_F(lookup_limiter, zero_turns_the_limit_off) {
  auto limiter = make(0);
  fail(limiter, "c", 1000);
  EXPECT_EQ(limiter.Refusal("c"), std::nullopt);
  // With the limit off, failures leave no entry, so the table does not grow.
  EXPECT_EQ(limiter.ClientsForTesting(), 0u);
}

TEST_F(lookup_limiter, forgets_the_longest_quiet_client_beyond_its_bound) {
  auto limiter = make(1, 3);  // bursts of two
  fail(limiter, "a", 2);
  now_ += 1ms;
  fail(limiter, "b", 2);
  now_ += 1ms;
  fail(limiter, "c", 2);
  now_ += 1ms;
  // Zero times records nothing, so a keeps its place as the oldest.
  fail(limiter, "a", 0);
  limiter.RecordFailure("b");  // b is now the most recent, a the oldest
  // A fourth client against a bound of three pushes a out.
  limiter.RecordFailure("d");
  EXPECT_EQ(limiter.ClientsForTesting(), 3u);
  EXPECT_EQ(limiter.Refusal("a"), std::nullopt);  // forgotten
  EXPECT_NE(limiter.Refusal("b"), std::nullopt);
  EXPECT_NE(limiter.Refusal("c"), std::nullopt);
}

}  // namespace
}  // namespace pw::page
