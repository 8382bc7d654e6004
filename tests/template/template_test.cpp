#include "template/template.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "template/lookalike.hpp"

namespace {

using lookalike::Account;
using lookalike::Case;
using lookalike::expectRenders;
using lookalike::IndexResponse;
using lookalike::Numbers;
using lookalike::render;
using lookalike::samplePage;
using pw::Result;
using pw::tmpl::Escape;
using pw::tmpl::TemplateSet;
using pw::tmpl::Value;

TEST(template_parse, reports_file_line_and_reason) {
  const std::vector<Case> cases = {
      {"{{if .Found}}x", "template: t.html:1: unexpected EOF"},
      {"a\nb\n{{range .L}}\n", "template: t.html:4: unexpected EOF"},  // EOF sits on the last line
      {"one\ntwo\n{{foo .X}}", "template: t.html:3: function \"foo\" not defined"},
      {"{{end}}", "template: t.html:1: unexpected {{end}}"},
      {"{{else}}", "template: t.html:1: unexpected {{else}}"},
      {"x\n{{.A", "template: t.html:2: unclosed action"},
      {"{{/* note", "template: t.html:1: unclosed comment"},
      {"{{/* note */ .X}}", "template: t.html:1: comment ends before closing delimiter"},
      {"{{}}", "template: t.html:1: missing value for command"},
      {"{{if}}{{end}}", "template: t.html:1: missing value for if"},
      {"{{$x}}", "template: t.html:1: undefined variable \"$x\""},
      {"{{\"abc}}", "template: t.html:1: unterminated quoted string"},
      {"{{`abc}}", "template: t.html:1: unterminated raw quoted string"},
      {"{{\"\\q\"}}", "template: t.html:1: invalid escape in quoted string"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "template: t.html:1: expected end; found {{else}}"},
      {"{{range .L}}{{end}}{{break}}", "template: t.html:1: {{break}} outside {{range}}"},
      {"{{if .A}}{{continue}}{{end}}", "template: t.html:1: {{continue}} outside {{range}}"},
      {"{{(.X}}", "template: t.html:1: unclosed left paren"},
      {"{{.X)}}", "template: t.html:1: unexpected right paren"},
      {"{{template .X}}", "template: t.html:1: unexpected \".X\" in template clause"},
      {"{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "template: t.html:1: unexpected {{define}}"},
      {"{{block \"b\"}}{{end}}", "template: t.html:1: missing value for block clause"},
      {"{{define \"a\"}}A{{end}}{{define \"a\"}}B{{end}}", "template: t.html:1: multiple definition of template \"a\""},
      {"{{.X | \"a\"}}", "template: t.html:1: non executable command in pipeline stage 2"},
      {"{{\"a\" \"b\"}}", "template: t.html:1: can't give argument to non-function \"a\""},
      {"{{.X .Y}}", "template: t.html:1: can't give argument to non-function .X"},
      {"{{nil}}", "template: t.html:1: nil is not a command"},
      {"{{3x}}", "template: t.html:1: bad number syntax: \"3x\""},
      {"{{08}}", "template: t.html:1: illegal number syntax: \"08\""},
      {"{{99999999999999999999}}", "template: t.html:1: 99999999999999999999 overflows int"},
      {"{{.X # }}", "template: t.html:1: bad character U+0023 '#'"},
      {"{{.X |}}", "template: t.html:1: missing command after |"},
      {"{{\"a\".X}}", "template: t.html:1: unexpected . after term \"\\\"a\\\"\""},
      {"{{$a, $b := .L}}", "template: t.html:1: too many declarations in command"},
      // A variable lives until the {{end}} of the structure that declared it.
      {"{{if true}}{{$y := 2}}{{end}}{{$y}}", "template: t.html:1: undefined variable \"$y\""},
      {"{{with $v := 1}}{{end}}{{$v}}", "template: t.html:1: undefined variable \"$v\""},
  };
  for (const Case& c : cases) {
    TemplateSet set;
    Result<void> r = set.AddFile("templates/t.html", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.want) << "template: " << c.text;
  }
}

TEST(template_parse, failed_file_adds_nothing) {
  TemplateSet set;
  ASSERT_TRUE(set.AddFile("base.html", "{{define \"a\"}}old{{end}}"));
  EXPECT_FALSE(set.AddFile("more.html", "{{define \"a\"}}new{{end}}{{define \"b\"}}{{end"));
  EXPECT_FALSE(set.Has("b"));
  EXPECT_FALSE(set.Has("more.html"));
  std::string out;
  ASSERT_TRUE(set.Execute("a", Value(), out, Escape::Text));
  EXPECT_EQ(out, "old");
}

TEST(template_set, define_template_and_block) {
  TemplateSet set;
  ASSERT_TRUE(set.AddFile("templates/base.html",
                          "{{define \"base\"}}<title>{{block \"title\" .}}Default{{end}}</title>"
                          "{{template \"body\" .Account}}{{template \"footer\"}}{{end}}\n"
                          "{{define \"body\"}}<b>{{.Name}}</b>{{end}}\n"
                          "{{define \"footer\"}}[{{.}}]{{end}}"));
  EXPECT_TRUE(set.Has("base"));
  EXPECT_TRUE(set.Has("base.html"));  // the text outside the defines, named after the file
  EXPECT_TRUE(set.Has("title"));
  EXPECT_FALSE(set.Has("templates/base.html"));
  std::string out;
  ASSERT_TRUE(set.Execute("base", Value(samplePage()), out, Escape::Html));
  EXPECT_EQ(out, "<title>Default</title><b>Acme &amp; &#34;Sons&#34;</b>[&lt;no value&gt;]");

  out.clear();
  ASSERT_TRUE(set.Execute("base.html", Value(samplePage()), out, Escape::Html));
  EXPECT_EQ(out, "\n\n");

  // A later file's definitions replace earlier ones, the block's default included; an empty one does not.
  ASSERT_TRUE(
      set.AddFile("page.html", "{{define \"title\"}}{{.AppName}}{{end}}{{define \"body\"}} {{/* nothing */}} {{end}}"));
  out.clear();
  ASSERT_TRUE(set.Execute("base", Value(samplePage()), out, Escape::Text));
  EXPECT_EQ(out, "<title>Patch <Window></title><b>Acme & \"Sons\"</b>[<no value>]");
}

TEST(template_set, variables_do_not_cross_into_called_templates) {
  TemplateSet set;
  ASSERT_FALSE(set.AddFile("a.html", "{{define \"inner\"}}{{$x}}{{end}}{{$x := 1}}{{template \"inner\"}}"));
  ASSERT_TRUE(set.AddFile("b.html", "{{define \"inner\"}}{{$}}{{end}}{{$x := 1}}{{template \"inner\" 5}}{{$}}"));
  std::string out;
  ASSERT_TRUE(set.Execute("b.html", Value("top"), out, Escape::Text));
  EXPECT_EQ(out, "5top");
}

class TemplateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pw_template_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_ / "locked.html", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string pattern(const std::string& glob) const { return (dir_ / glob).string(); }

  std::filesystem::path dir_;
};

TEST_F(TemplateDir, pattern_without_files_is_an_error) {
  write("notes.txt", "x");
  Result<TemplateSet> set = TemplateSet::ParseGlob(pattern("*.html"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "template: pattern matches no files: `" + pattern("*.html") + "`");

  Result<TemplateSet> nowhere = TemplateSet::ParseGlob(pattern("missing/*.html"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text, "template: pattern matches no files: `" + pattern("missing/*.html") + "`");
}

TEST_F(TemplateDir, a_folder_named_like_a_template_cannot_be_read) {
  write("a.html", "{{define \"a\"}}ok{{end}}");
  std::filesystem::create_directory(dir_ / "sub.html");
  Result<TemplateSet> set = TemplateSet::ParseGlob(pattern("*.html"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "read " + pattern("sub.html") + ": is a directory");
}

TEST_F(TemplateDir, files_are_read_in_byte_order_and_later_wins) {
  write("b.html", "{{define \"who\"}}b{{end}}");
  write("a.html", "{{define \"who\"}}a{{end}}{{define \"page\"}}{{template \"who\"}}{{end}}");
  write("B.html", "{{define \"who\"}}B{{end}}");  // 'B' sorts before 'a'
  write("c.txt", "{{define \"who\"}}txt{{end}}");
  Result<TemplateSet> set = TemplateSet::ParseGlob(pattern("*.html"));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_TRUE(set->Has("a.html"));
  EXPECT_TRUE(set->Has("B.html"));
  EXPECT_FALSE(set->Has("c.txt"));
  std::string out;
  ASSERT_TRUE(set->Execute("page", Value(), out, Escape::Html));
  EXPECT_EQ(out, "b");
}

TEST_F(TemplateDir, broken_file_is_named_with_its_line) {
  write("a.html", "{{define \"a\"}}ok{{end}}");
  write("b.html", "line\n{{if .X}}\n{{nope}}\n{{end}}");
  Result<TemplateSet> set = TemplateSet::ParseGlob(pattern("*.html"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "template: b.html:3: function \"nope\" not defined");
}

TEST_F(TemplateDir, unreadable_file_names_path_and_reason) {
  write("locked.html", "x");
  std::filesystem::permissions(dir_ / "locked.html", std::filesystem::perms::none);
  std::string want = "open " + pattern("locked.html") + ": permission denied";
  // Root reads whatever the mode says, so the glob runs in a child that is nobody.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        Result<TemplateSet> set = TemplateSet::ParseGlob(pattern("*.html"));
        std::fprintf(stderr, "[%s]", set ? "parsed" : set.error().text.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("[" + want + "]"));
}

TEST_F(TemplateDir, glob_classes_and_question_marks) {
  write("a1.html", "1");
  write("a2.html", "2");
  write("b1.html", "3");
  Result<TemplateSet> set = TemplateSet::ParseGlob(pattern("a[0-9].htm?"));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_TRUE(set->Has("a1.html"));
  EXPECT_TRUE(set->Has("a2.html"));
  EXPECT_FALSE(set->Has("b1.html"));
  Result<TemplateSet> bad = TemplateSet::ParseGlob(pattern("a[0-9.html"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "syntax error in pattern");
}

TEST(template_value, records_lists_and_owned_values) {
  Numbers n;
  n.Accounts = {{"1", "One", "Never"}, {"2", "Two", "Weekly"}};
  Account owner{"9", "Owner", "Monthly"};
  n.Owner = &owner;
  n.Missing = "here";
  expectRenders(
      {
          {"{{range .Accounts}}{{.ID}}={{.Name}};{{end}}", "1=One;2=Two;"},
          {"{{(index .Accounts 1).PatchUpdatePreference}}", "Weekly"},
          {"{{.Owner.Name}} {{.Missing}} {{.Big}}", "Owner here 4000000000"},
          {"{{index .Primes 1}}", "3"},
      },
      Value(n));

  Value list = Value::List({Value(1), Value(std::string("owned")), Value(), Value(2.5)});
  EXPECT_EQ(render("{{.}} {{len .}} {{index . 1}}", list), "[1 owned <nil> 2.5] 4 owned");
  EXPECT_EQ(Value(n).TypeName(), "lookalike::Numbers");
  EXPECT_EQ(Value(n.Accounts).TypeName(), "[]lookalike::Account");
}

TEST(template_set, concurrent_executions_give_identical_pages) {
  TemplateSet set;
  ASSERT_TRUE(
      set.AddFile("base.html",
                  "{{define \"base\"}}<h1>{{.AppName}}</h1>{{range $i, $s := .ScheduleList}}"
                  "<option{{if eq $s $.Account.PatchUpdatePreference}} selected{{end}}>{{printf \"%d:%s\" $i $s}}"
                  "</option>{{end}}{{template \"acct\" .Account}}{{end}}"
                  "{{define \"acct\"}}{{.ID}} {{.Name | html}}{{end}}"));
  IndexResponse page = samplePage();
  const TemplateSet& shared = set;
  std::string expected;
  ASSERT_TRUE(shared.Execute("base", Value(page), expected, Escape::Html));

  constexpr std::size_t kThreads = 8;
  constexpr int kRenders = 300;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRenders; ++i) {
        std::string out;
        if (!shared.Execute("base", Value(page), out, Escape::Html) || out != expected) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_EQ(expected,
            "<h1>Patch &lt;Window&gt;</h1><option>0:Never</option><option selected>1:Weekly</option>"
            "<option>2:Monthly</option>001 Acme &amp;amp; &amp;#34;Sons&amp;#34;");
}

}  // namespace
