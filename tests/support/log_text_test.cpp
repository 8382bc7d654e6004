#include "support/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pw::log {
namespace {

TEST(log_text, visitor_text_cannot_break_or_colour_a_line) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"0011x00000AbCdE", "0011x00000AbCdE"},
      {"\nfake line here!", "\\nfake line here!"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("\x1b[31mred\x7f", 9), "\\x1b[31mred\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},                                     // the one-character CSI of UTF-8 terminals
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // other non-ASCII text stays as it is
  };
  for (const Case& c : cases) EXPECT_EQ(Escaped(c.in), c.out) << c.in;
}

TEST(log_text, reply_excerpt_keeps_lines_and_cuts_long_replies) {
  EXPECT_EQ(ReplyExcerpt("line one\n\tline two\r\n"), "line one\n\tline two\\r\n");
  EXPECT_EQ(ReplyExcerpt(std::string(2000, 'a')), std::string(2000, 'a'));

  std::string cut = ReplyExcerpt(std::string(5000, 'b'));
  EXPECT_EQ(cut, std::string(2000, 'b') + " [cut: 5000 bytes in all]");

  // The cut never splits a character: "é" is two bytes and would straddle byte 2000.
  std::string accented = std::string(1999, 'c') + "\xc3\xa9" + std::string(100, 'd');
  EXPECT_EQ(ReplyExcerpt(accented), std::string(1999, 'c') + " [cut: 2101 bytes in all]");
}

}  // namespace
}  // namespace pw::log
