#include "teams/markdown_escape.hpp"

#include <gtest/gtest.h>

namespace pw::teams {
namespace {

TEST(markdown_escape, marks_get_a_backslash_and_plain_text_keeps_its_bytes) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  } cases[] = {
      {"", ""},
      {"Garage du Nord", "Garage du Nord"},
      {"Caf\xC3\xA9 \xC3\x89toile", "Caf\xC3\xA9 \xC3\x89toile"},  // UTF-8 untouched
      {"Garage *\xC3\x89toile* & Fils_Nord_ [site](https://example.invalid)",
       "Garage \\*\xC3\x89toile\\* & Fils\\_Nord\\_ \\[site\\]\\(https://example.invalid\\)"},
      {"[Cliquez ici](https://evil.example/login)", "\\[Cliquez ici\\]\\(https://evil.example/login\\)"},
      {"a\\*b", "a\\\\\\*b"},  // a backslash of its own must not escape the next mark away
      {"`code` ~~barr\xC3\xA9~~ <b> #1 a|b {{DATE(2027-01-01T00:00:00Z)}}",
       "\\`code\\` \\~\\~barr\xC3\xA9\\~\\~ \\<b\\> \\#1 a\\|b \\{\\{DATE\\(2027-01-01T00:00:00Z\\)\\}\\}"},
      // Entities decode: & before a name or # is escaped, a lone & is not.
      {"A &amp; B &#42; C & D", "A \\&amp; B \\&\\#42; C & D"},
      // Line starts: a list item, a numbered item, a heading's underline; in mid-line they are text.
      {"- Nord", "\\- Nord"},
      {"+ Nord", "\\+ Nord"},
      {"1. Nord", "1\\. Nord"},
      {"2027) Nord", "2027\\) Nord"},
      {"   - Nord", "   \\- Nord"},
      {"===", "\\==="},
      {"Fils-Nord 1. + 2 = 3", "Fils-Nord 1. + 2 = 3"},
      {"Nord\n- Sud\n12. Est", "Nord\n\\- Sud\n12\\. Est"},
      {"3.14 Nord", "3\\.14 Nord"},  // harmless: a number at a line's start always gets it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeMarkdown(c.text), c.escaped) << c.text;
  }
}

TEST(markdown_escape, each_line_becomes_a_paragraph) {
  EXPECT_EQ(MarkdownLines("Client : A\nCompte : B\r\nPlage : C\rFin"), "Client : A\n\nCompte : B\n\nPlage : C\n\nFin");
  EXPECT_EQ(MarkdownLines("une ligne"), "une ligne");
  EXPECT_EQ(MarkdownLines(""), "");
}

}  // namespace
}  // namespace pw::teams
