#include "page/token_buckets.hpp"

#include <gtest/gtest.h>

namespace pw::page {
namespace {

using namespace std::chrono_literals;

class token_buckets : public testing::Test {
 protected:
  TokenBuckets make(Rate rate, std::size_t maxKeys = kMaxBucketKeys) {
    return TokenBuckets(rate, maxKeys, [this] { return now_; });
  }
  static void take(TokenBuckets& buckets, std::string_view key, int times) {
    for (int i = 0; i < times; ++i) EXPECT_EQ(buckets.Take(key), std::nullopt) << key << " #" << i;
  }
  Clock::time_point now_ = Clock::time_point() + 1000h;
};

TEST_F(token_buckets, a_burst_then_refusal_until_a_token_is_earned_back) {
  auto buckets = make(Rate{10, 60s, 20});
  take(buckets, "192.0.2.1", 20);
  EXPECT_EQ(buckets.Take("192.0.2.1"), 6s);  // 10 a minute: one every six seconds
  now_ += 5s;
  EXPECT_EQ(buckets.Take("192.0.2.1"), 1s);
  now_ += 1s;
  EXPECT_EQ(buckets.Take("192.0.2.1"), std::nullopt);
  EXPECT_NE(buckets.Take("192.0.2.1"), std::nullopt);
  // Other keys are counted apart; a quiet minute refills ten and no more than the burst.
  take(buckets, "192.0.2.2", 20);
  now_ += 60s;
  take(buckets, "192.0.2.1", 10);
  EXPECT_NE(buckets.Take("192.0.2.1"), std::nullopt);
  now_ += 24h;
  take(buckets, "192.0.2.1", 20);
  EXPECT_NE(buckets.Take("192.0.2.1"), std::nullopt);
}

// A token taken for a lookup that found its account goes back: any number of lookups under
// way at once can never spend more than the burst, and found ones spend nothing.
TEST_F(token_buckets, a_reservation_given_back_costs_nothing_and_concurrent_ones_cannot_overdraw) {
  auto buckets = make(Rate{10, 60s, 20});
  int admitted = 0;
  for (int i = 0; i < 300; ++i) admitted += buckets.Take("c") ? 0 : 1;  // 300 at once, none back yet
  EXPECT_EQ(admitted, 20);
  for (int i = 0; i < 20; ++i) buckets.Give("c");  // all twenty were found
  take(buckets, "c", 20);
  // Giving back never goes past the burst.
  for (int i = 0; i < 50; ++i) buckets.Give("c");
  take(buckets, "c", 20);
  EXPECT_NE(buckets.Take("c"), std::nullopt);
}

TEST_F(token_buckets, hourly_rates_and_zero_turning_the_bucket_off) {
  auto writes = make(Rate{10, 3600s, 3});
  take(writes, "001A", 3);
  EXPECT_EQ(writes.Take("001A"), 360s);  // ten an hour: one every six minutes
  auto off = make(Rate{0, 60s, 0});
  EXPECT_TRUE(off.Off());
  take(off, "c", 1000);
  EXPECT_EQ(off.KeysForTesting(), 0u);
}

TEST_F(token_buckets, forgets_the_longest_quiet_key_beyond_its_bound) {
  auto buckets = make(Rate{1, 60s, 2}, 3);
  take(buckets, "a", 2);
  now_ += 1ms;
  take(buckets, "b", 2);
  now_ += 1ms;
  take(buckets, "c", 2);
  now_ += 1ms;
  EXPECT_NE(buckets.Take("b"), std::nullopt);  // b is now the most recent, a the oldest
  take(buckets, "d", 1);
  EXPECT_EQ(buckets.KeysForTesting(), 3u);
  EXPECT_NE(buckets.Take("c"), std::nullopt);  // still counted
  take(buckets, "a", 2);                       // forgotten: a full bucket again
}

TEST(shared_bucket, refuses_past_its_rate_for_every_caller_together) {
  Clock::time_point now = Clock::time_point() + 1000h;
  SharedBucket calls(Rate{1200, std::chrono::seconds(60), 200}, [&] { return now; });
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += calls.Take() ? 0 : 1;
  EXPECT_EQ(admitted, 200);
  now += std::chrono::seconds(1);
  for (int i = 0; i < 1000; ++i) admitted += calls.Take() ? 0 : 1;
  EXPECT_EQ(admitted, 220);  // twenty a second
}

}  // namespace
}  // namespace pw::page
