#include "support/dotenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace pw::dotenv {
namespace {

struct ParseCase {
  const char* label;
  std::string text;
  Assignments want;
};

// "A" set to 1 KiB, then doubled `times` times by "A=$A$A".
std::string doublings(int times) {
  std::string text = "A=" + std::string(1024, 'x') + "\n";
  for (int i = 0; i < times; ++i) text += "A=$A$A\n";
  return text;
}

class dotenv_parse : public testing::TestWithParam<ParseCase> {};

TEST_P(dotenv_parse, gives_the_assignments_of_the_file) {
  const ParseCase& c = GetParam();
  auto got = Parse(c.text);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    table, dotenv_parse,
    testing::Values(ParseCase{"empty_file", "", {}},
                    ParseCase{"only_comments_and_blank_lines", "# a\n\n   # b\n\t\n", {}},
                    ParseCase{"plain", "KEY=value\n", {{"KEY", "value"}}},
                    ParseCase{"no_final_line_end", "KEY=value", {{"KEY", "value"}}},
                    ParseCase{"inline_comment", "KEY=value # note\n", {{"KEY", "value"}}},
                    ParseCase{"hash_inside_word", "KEY=a#b\n", {{"KEY", "a#b"}}},
                    ParseCase{"last_commented_hash_wins", "KEY=a # b # c\n", {{"KEY", "a # b"}}},
                    ParseCase{"hash_after_tab", "KEY=a\t#b\n", {{"KEY", "a"}}},
                    ParseCase{"hash_after_no_break_space", "KEY=a\u00a0#b\n", {{"KEY", "a"}}},
                    // The "#" stands first in the value once the blanks are skipped.
                    ParseCase{"hash_first_in_value", "KEY= # note\n", {{"KEY", "# note"}}},
                    ParseCase{"empty_value_at_line_end", "KEY=\nB=2", {{"KEY", ""}, {"B", "2"}}},
                    ParseCase{"empty_value_at_file_end", "KEY=", {{"KEY", ""}}},
                    ParseCase{"colon_separator", "KEY: value\n", {{"KEY", "value"}}},
                    ParseCase{"export_prefix", "export KEY=value\n", {{"KEY", "value"}}},
                    ParseCase{"export_then_tabs", "export\t\tKEY=value\n", {{"KEY", "value"}}},
                    ParseCase{"export_glued_to_name", "exportKEY=1\n", {{"exportKEY", "1"}}},
                    ParseCase{"export_as_name", "export=1\n", {{"export", "1"}}},
                    ParseCase{"name_with_dot_and_blanks", "a.b c \t= v\n", {{"a.b c", "v"}}},
                    ParseCase{"value_blanks_stripped", "KEY=  a b \t\n", {{"KEY", "a b"}}},
                    ParseCase{"value_with_unicode_blanks_stripped", "KEY=\u00a0a\u0085\n", {{"KEY", "a"}}},
                    ParseCase{"indented_statements", "  \t A=1\n\n\n  B=2\n", {{"A", "1"}, {"B", "2"}}},
                    ParseCase{"later_assignment_wins", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
                    ParseCase{"empty_name_assigns_nothing", "=x\nA=1\n", {{"A", "1"}}},
                    ParseCase{"final_statement_without_separator", "A=1\nTAIL", {{"A", "1"}}},
                    // A lone carriage return ends an unquoted value like a line feed.
                    ParseCase{"lone_carriage_return_ends_value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
                    ParseCase{"single_quoted", "KEY='a # b '\n", {{"KEY", "a # b "}}},
                    ParseCase{"single_quoted_literal", R"(KEY='a\n $A \'q')", {{"KEY", R"(a\n $A \'q)"}}},
                    ParseCase{"double_quoted_escapes", R"(KEY="a\nb\rc\td\"e\\f")", {{"KEY", "a\nb\rctd\"e\\f"}}},
                    ParseCase{"double_quoted_over_two_lines", "KEY=\"one\ntwo\"\n", {{"KEY", "one\ntwo"}}},
                    ParseCase{"double_quoted_over_crlf_lines", "KEY=\"one\r\ntwo\"\r\n", {{"KEY", "one\ntwo"}}},
                    ParseCase{"empty_quotes", "A=\"\"\nB=''", {{"A", ""}, {"B", ""}}},
                    ParseCase{"statement_after_quote_on_same_line", "A='x' B=\"y\" # c\n", {{"A", "x"}, {"B", "y"}}},
                    ParseCase{"quote_inside_unquoted_value", "A=it's\n", {{"A", "it's"}}},
                    ParseCase{"expansion_of_earlier_value", "A=1\nB=${A}2\n", {{"A", "1"}, {"B", "12"}}},
                    ParseCase{"expansion_before_assignment", "B=${A}2\nA=1\n", {{"B", "2"}, {"A", "1"}}},
                    ParseCase{"expansion_in_double_quotes", "A=x\nB=\"<$A>\"\n", {{"A", "x"}, {"B", "<x>"}}},
                    ParseCase{"no_expansion_in_single_quotes", "A=x\nB='$A'\n", {{"A", "x"}, {"B", "$A"}}},
                    ParseCase{"unassigned_reference_is_empty", "KEY=[$HOME]\n", {{"KEY", "[]"}}},
                    ParseCase{"reference_to_reassigned_name", "A=1\nA=${A}2\nB=$A\n", {{"A", "12"}, {"B", "12"}}},
                    ParseCase{"escaped_dollar", "A=1\nB=\\$A\nC=\"\\$A\"\n", {{"A", "1"}, {"B", "$A"}, {"C", "$A"}}},
                    ParseCase{"escaped_dollar_braces", "A=1\nB=\\${A}\n", {{"A", "1"}, {"B", "${A}"}}},
                    // Two backslashes give one, and that one then escapes the dollar.
                    ParseCase{"double_backslash_before_dollar", "A=1\nB=\"\\\\$A\"\n", {{"A", "1"}, {"B", "$A"}}},
                    ParseCase{"unclosed_brace", "A=1\nB=${A-x\n", {{"A", "1"}, {"B", "1-x"}}},
                    ParseCase{"closing_brace_without_opening", "A=1\nB=$A}x\n", {{"A", "1"}, {"B", "1x"}}},
                    ParseCase{"reference_name_stops_at_lower_case", "A=1\nB=$Ab\n", {{"A", "1"}, {"B", "1b"}}},
                    ParseCase{"dollar_not_followed_by_name", "A=$a $ ${} $\n", {{"A", "$a $ ${} $"}}},
                    ParseCase{"command_form_unchanged", "A=1\nB=$(A) $(echo)\n", {{"A", "1"}, {"B", "$(A) $(echo)"}}},
                    ParseCase{"name_with_digits_and_underscore", "A_1=x\nB=$A_1\n", {{"A_1", "x"}, {"B", "x"}}},
                    ParseCase{
                        "expansion_up_to_the_longest_value", doublings(7), {{"A", std::string(kMaxValueLength, 'x')}}}),
    [](const testing::TestParamInfo<ParseCase>& test) { return std::string(test.param.label); });

TEST(dotenv, crlf_file_parses_like_lf_file) {
  const std::string lf = "# c\nA=1\nB=\"x\ny\" # n\nC='p\nq'\nD=$A\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = Parse(lf);
  auto b = Parse(crlf);
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(b->size(), 4u);
}

struct ErrorCase {
  const char* label;
  std::string text;
  std::string error;
};

class dotenv_invalid : public testing::TestWithParam<ErrorCase> {};

TEST_P(dotenv_invalid, rejects_the_whole_file) {
  const ErrorCase& c = GetParam();
  auto got = Parse(c.text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    table, dotenv_invalid,
    testing::Values(
        ErrorCase{"dash_in_name", "A=1\nMY-KEY=2\nB=3\n", "line 2: unexpected character '-' in a name"},
        ErrorCase{"invalid_line_among_valid_ones", "A=1\nnot valid!\nB=3\n",
                  "line 2: unexpected character '!' in a name"},
        ErrorCase{"name_then_line_end", "A=1\nKEY\nB=2\n", "line 2: the line ends before '=' or ':'"},
        ErrorCase{"export_then_line_end", "export\nA=1\n", "line 1: the line ends before '=' or ':'"},
        ErrorCase{"non_ascii_in_name", "CAF\xc3\x89=1\n", "line 1: unexpected character 0xc3 in a name"},
        ErrorCase{"unclosed_double_quote", "A=1\nB=\"abc\nC=2\n", "line 2: no closing double quote"},
        ErrorCase{"unclosed_single_quote", "A='abc", "line 1: no closing single quote"},
        // The only closing quote is escaped, so the value never ends.
        ErrorCase{"escaped_closing_quote", "A=\"abc\\\"\n", "line 1: no closing double quote"},
        ErrorCase{"unclosed_quote_with_empty_name", "='x\n", "line 1: no closing single quote"},
        ErrorCase{"text_after_quote_then_line_end", "A='x'junk\nB=1\n", "line 1: the line ends before '=' or ':'"},
        // 1 KiB doubled eight times: a 2 KB file would otherwise ask for 256 KiB, and 30 lines for a GiB.
        ErrorCase{"expansion_past_the_longest_value", doublings(8), "line 9: the value is longer than 131072 bytes"},
        ErrorCase{"value_past_the_longest_value", "A=1\nB=\"" + std::string(kMaxValueLength + 1, 'x') + "\"\n",
                  "line 2: the value is longer than 131072 bytes"}),
    [](const testing::TestParamInfo<ErrorCase>& test) { return std::string(test.param.label); });

// Each Load test works on its own variable names so the process environment of
// other tests is not disturbed.
class dotenv_load : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/pw_dotenv_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/.env";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
    for (const char* name : {"PW_DOTENV_A", "PW_DOTENV_B", "PW_DOTENV_C", "PW_DOTENV_EMPTY"}) ::unsetenv(name);
  }
  void write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(dotenv_load, sets_absent_variables_and_keeps_present_ones) {
  ::setenv("PW_DOTENV_A", "from-env", 1);
  ::setenv("PW_DOTENV_EMPTY", "", 1);
  ::unsetenv("PW_DOTENV_B");
  write("PW_DOTENV_A=2\nPW_DOTENV_B=$PW_DOTENV_A\nPW_DOTENV_EMPTY=filled\n");

  ASSERT_TRUE(Load(path_));
  EXPECT_STREQ(std::getenv("PW_DOTENV_A"), "from-env");
  // Expansion reads the file's own value, not the environment's.
  EXPECT_STREQ(std::getenv("PW_DOTENV_B"), "2");
  EXPECT_STREQ(std::getenv("PW_DOTENV_EMPTY"), "");
}

TEST_F(dotenv_load, invalid_file_sets_nothing) {
  ::unsetenv("PW_DOTENV_A");
  ::unsetenv("PW_DOTENV_C");
  write("PW_DOTENV_A=1\nBAD-NAME=2\nPW_DOTENV_C=3\n");

  auto got = Load(path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, path_ + ": line 2: unexpected character '-' in a name");
  EXPECT_EQ(std::getenv("PW_DOTENV_A"), nullptr);
  EXPECT_EQ(std::getenv("PW_DOTENV_C"), nullptr);
}

TEST_F(dotenv_load, missing_file_is_an_error) {
  auto got = Load(path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "open " + path_ + ": No such file or directory");
}

TEST_F(dotenv_load, unreadable_path_is_an_error) {
  auto got = Load(dir_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "read " + dir_ + ": Is a directory");
}

}  // namespace
}  // namespace pw::dotenv
