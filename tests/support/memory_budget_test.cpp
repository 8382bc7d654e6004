#include "support/memory_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace pw {
namespace {

TEST(memory_budget, reservations_share_the_budget_and_give_it_back) {
  MemoryBudget budget(100);
  {
    auto first = budget.Open();
    auto second = budget.Open();
    EXPECT_TRUE(first.Grow(60));
    EXPECT_FALSE(second.Grow(41));
    EXPECT_TRUE(second.Grow(40));
    EXPECT_FALSE(second.Grow(1));
    EXPECT_EQ(budget.InUse(), 100u);
  }
  EXPECT_EQ(budget.InUse(), 0u);
  auto huge = budget.Open();
  EXPECT_FALSE(huge.Grow(SIZE_MAX));
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(memory_budget, a_resize_takes_or_gives_back_the_difference) {
  MemoryBudget budget(100);
  auto held = budget.Open();
  EXPECT_TRUE(held.Resize(80));
  EXPECT_FALSE(held.Resize(101));
  EXPECT_EQ(held.Bytes(), 80u);  // a refused resize changes nothing
  EXPECT_TRUE(held.Resize(30));
  EXPECT_EQ(budget.InUse(), 30u);
  auto moved = budget.Open();
  EXPECT_TRUE(moved.Grow(10));
  moved = std::move(held);  // what `moved` held goes back, and it holds `held`'s
  EXPECT_EQ(budget.InUse(), 30u);
  EXPECT_EQ(held.Bytes(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

}  // namespace
}  // namespace pw
