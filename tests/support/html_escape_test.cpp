#include "support/html_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pw::html {
namespace {

using namespace std::string_literals;

TEST(html_escape, five_characters_become_entities_and_nul_as_asked) {
  struct Case {
    std::string text;
    std::string kept;      // Nul::Keep
    std::string replaced;  // Nul::Replace
  } cases[] = {
      {"", "", ""},
      {"plain text é", "plain text é", "plain text é"},
      {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;", "&amp;&lt;&gt;&#34;&#39;"},
      {"a<b>c&&d", "a&lt;b&gt;c&amp;&amp;d", "a&lt;b&gt;c&amp;&amp;d"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},  // escaped text is escaped again
      {"x\0y"s, "x\0y"s, "x\xEF\xBF\xBDy"},
      {"\0<"s, "\0&lt;"s, "\xEF\xBF\xBD&lt;"},
      {"\x80\xFF\n", "\x80\xFF\n", "\x80\xFF\n"},  // other bytes pass untouched
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escaped(c.text), c.kept) << c.text;
    EXPECT_EQ(Escaped(c.text, Nul::Replace), c.replaced) << c.text;
  }
}

TEST(html_escape, appends_after_what_is_there) {
  std::string out = "<p>";
  AppendEscaped(out, "a&b");
  AppendEscaped(out, "");
  EXPECT_EQ(out, "<p>a&amp;b");
}

}  // namespace
}  // namespace pw::html
