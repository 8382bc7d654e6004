#include "choices/pending_choice.hpp"

#include <gtest/gtest.h>

namespace pw::choices {
namespace {

PendingChoice sample() {
  PendingChoice p;
  p.accountID = "001000000000001AAA";
  p.accountName = "Dupont & Fils\nOuest";  // a line break inside a value is written as a space
  p.choice = "Mardi \xC3\xA0 partir de 04:00";
  p.previous = "";
  p.chosenAt = SystemTime(std::chrono::milliseconds(1767225600000));
  p.tries = 2;
  p.nextTry = p.chosenAt + std::chrono::seconds(10);
  p.lastFailure = "HTTP 503";
  return p;
}

TEST(pending_choice, reads_back_what_it_wrote) {
  Result<PendingChoice> back = ParseChoiceFile(EncodeChoiceFile(sample()));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->accountID, "001000000000001AAA");
  EXPECT_EQ(back->accountName, "Dupont & Fils Ouest");
  EXPECT_EQ(back->choice, sample().choice);
  EXPECT_EQ(back->chosenAt, sample().chosenAt);
  EXPECT_EQ(back->nextTry, sample().nextTry);
  EXPECT_EQ(back->tries, 2u);
  EXPECT_EQ(back->lastFailure, "HTTP 503");
}

TEST(pending_choice, refuses_files_it_did_not_write_and_says_which_line) {
  const std::string good = EncodeChoiceFile(sample());
  auto without = [&](const std::string& key) {
    std::string text = good;
    std::size_t at = text.find("\n" + key + " ");
    text.erase(at + 1, text.find('\n', at + 1) - at);
    return text;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string contents;
    std::string error;
  } cases[] = {
      {"", "the file is empty"},
      {"patchwindow teams notice 1\n", "line 1 is not \"patchwindow pending choice 1\""},
      {good.substr(0, good.size() - 1), "has no line end"},
      {without("choice"), "a required line is missing"},
      {without("account"), "a required line is missing"},
      {replaced("tries 2", "tries -1"), "(tries) is invalid"},
      {replaced("tries 2", "tries 2x"), "(tries) is invalid"},
      {replaced("chosen-at-ms 1767225600000", "chosen-at-ms 99999999999999999999"), "(chosen-at-ms) is invalid"},
  };
  for (const Case& c : cases) {
    Result<PendingChoice> parsed = ParseChoiceFile(c.contents);
    ASSERT_FALSE(parsed) << c.contents;
    EXPECT_NE(parsed.error().text.find(c.error), std::string::npos) << parsed.error().text;
  }
}

TEST(pending_choice, times_out_of_range_are_refused) {
  const auto day = std::chrono::hours(24);
  const SystemTime now = sample().chosenAt;
  PendingChoice p = sample();
  EXPECT_TRUE(CheckChoiceTimes(p, now, day));
  p.chosenAt = now + day + std::chrono::hours(1);  // the clock set back more than a day: not ours
  EXPECT_FALSE(CheckChoiceTimes(p, now, day));
  p = sample();
  p.nextTry = p.chosenAt + day + std::chrono::milliseconds(1);
  EXPECT_FALSE(CheckChoiceTimes(p, now, day));
  p = sample();
  p.chosenAt = SystemTime(std::chrono::milliseconds(-1));
  EXPECT_FALSE(CheckChoiceTimes(p, now, day));
}

}  // namespace
}  // namespace pw::choices
