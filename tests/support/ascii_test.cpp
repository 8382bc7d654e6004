/*
 * Pins down string helpers that treat only ASCII letters as having case and only spaces and tabs
 * as blanks, whatever the other bytes are.
 */
#include "support/ascii.hpp"

#include <gtest/gtest.h>

namespace pw::ascii {
namespace {

TEST(ascii, case_of_ascii_letters_only) {
  EXPECT_EQ(ToLower("Content-TYPE: X@[`{Z"), "content-type: x@[`{z");
  EXPECT_EQ(ToLower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "Été": bytes past ASCII stay
  // "@" and "`", like "[" and "{", differ by 0x20 just as "A" and "a" do, so comparing with that
  // bit masked off would wrongly match them.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"bytes", "BYTES", true}, {"GMT", "gmt", true}, {"", "", true},          {"a", "ab", false},
      {"@", "`", false},        {"[", "{", false},    {"\xC9", "\xE9", false},  // no Latin-1 case folding
  };
  for (const Case& c : cases) EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(ascii, trims_spaces_and_tabs_only) {
  struct Case {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {" \t a b \t ", "a b"}, {"\t\t", ""}, {"", ""}, {"x", "x"}, {"\r\nx\r\n", "\r\nx\r\n"}, {" \vx\f ", "\vx\f"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimBlanks(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace pw::ascii
