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
    EXPECT_EQ(EscapedHTML(c.text), c.kept) << c.text;
    EXPECT_EQ(EscapedHTML(c.text, Nul::Replace), c.replaced) << c.text;
  }
}

// Long text is passed over in blocks: a special character is found wherever it stands,
// before, across and after a block's edges, and the bytes around it are kept.
TEST(html_escape, finds_each_special_character_at_every_place_in_long_text) {
  const std::pair<char, std::string> specials[] = {{'&', "&amp;"}, {'<', "&lt;"},   {'>', "&gt;"},
                                                   {'"', "&#34;"}, {'\'', "&#39;"}, {'\0', "\xEF\xBF\xBD"}};
  for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 47u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& [special, entity] : specials) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        text[at] = special;
        std::string before = text.substr(0, at), after = text.substr(at + 1);
        std::string kept = special == '\0' ? text : before + entity + after;
        EXPECT_EQ(EscapedHTML(text), kept) << length << " " << at << " " << int(special);
        EXPECT_EQ(EscapedHTML(text, Nul::Replace), before + entity + after)
            << length << " " << at << " " << int(special);
      }
    }
  }
  std::string many = std::string(20, '<') + std::string(20, 'x') + std::string(20, '&');
  EXPECT_EQ(EscapedHTML(many), [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "&lt;";
    s += std::string(20, 'x');
    for (int i = 0; i < 20; ++i) s += "&amp;";
    return s;
  }());
}

TEST(html_escape, appends_after_what_is_there) {
  std::string out = "<p>";
  AppendEscaped(out, "a&b");
  AppendEscaped(out, "");
  EXPECT_EQ(out, "<p>a&amp;b");
}

}  // namespace
}  // namespace pw::html
