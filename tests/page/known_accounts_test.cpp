#include "page/known_accounts.hpp"

#include <gtest/gtest.h>

namespace pw::page {
namespace {

using namespace std::chrono_literals;

TEST(known_accounts, an_account_is_known_for_a_day_after_it_was_last_found_within_the_bound) {
  Clock::time_point now = Clock::time_point() + 1000h;
  KnownAccounts known(2, [&] { return now; });
  EXPECT_FALSE(known.Known("0015g00000MbVqA"));
  known.Found("0015g00000MbVqA");
  now += 23h;
  EXPECT_TRUE(known.Known("0015g00000MbVqA"));
  known.Found("0015g00000NxR2T");
  now += 1h;
  EXPECT_FALSE(known.Known("0015g00000MbVqA"));  // a day since it was found
  EXPECT_TRUE(known.Known("0015g00000NxR2T"));
  known.Found("0015g00000MbVqA");  // found again: known anew
  known.Found("0015g00000Z000001");
  // Beyond the bound the longest quiet is forgotten.
  EXPECT_FALSE(known.Known("0015g00000NxR2T"));
  EXPECT_TRUE(known.Known("0015g00000MbVqA"));
  EXPECT_TRUE(known.Known("0015g00000Z000001"));
}

}  // namespace
}  // namespace pw::page
