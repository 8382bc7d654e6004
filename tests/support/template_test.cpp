#include "support/template.hpp"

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

namespace lookalike {

// Look-alikes of the records the pages render.
struct Account {
  std::string ID, Name, PatchUpdatePreference;
};

struct IndexResponse {
  std::string AppName;
  bool Found = false;
  bool Success = false;
  std::vector<std::string> ScheduleList;
  lookalike::Account Account;
};

struct Numbers {
  int Zero = 0;
  int Seven = 7;
  unsigned Big = 4'000'000'000U;
  double Half = 0.5;
  std::vector<int> Empty;
  std::vector<int> Primes{2, 3, 5};
  std::vector<Account> Accounts;
  std::optional<std::string> Missing;
  const Account* Owner = nullptr;
};

}  // namespace lookalike

using lookalike::Account;
using lookalike::IndexResponse;
using lookalike::Numbers;

template <>
struct pw::tmpl::Fields<Account> {
  static constexpr auto list = std::make_tuple(MakeField("ID", &Account::ID), MakeField("Name", &Account::Name),
                                               MakeField("PatchUpdatePreference", &Account::PatchUpdatePreference));
};

template <>
struct pw::tmpl::Fields<IndexResponse> {
  static constexpr auto list = std::make_tuple(
      MakeField("AppName", &IndexResponse::AppName), MakeField("Found", &IndexResponse::Found),
      MakeField("Success", &IndexResponse::Success), MakeField("ScheduleList", &IndexResponse::ScheduleList),
      MakeField("Account", &IndexResponse::Account));
};

template <>
struct pw::tmpl::Fields<Numbers> {
  static constexpr auto list = std::make_tuple(
      MakeField("Zero", &Numbers::Zero), MakeField("Seven", &Numbers::Seven), MakeField("Big", &Numbers::Big),
      MakeField("Half", &Numbers::Half), MakeField("Empty", &Numbers::Empty), MakeField("Primes", &Numbers::Primes),
      MakeField("Accounts", &Numbers::Accounts), MakeField("Missing", &Numbers::Missing),
      MakeField("Owner", &Numbers::Owner));
};

namespace {

using pw::Result;
using pw::tmpl::Escape;
using pw::tmpl::TemplateSet;
using pw::tmpl::Value;

IndexResponse samplePage() {
  IndexResponse page;
  page.AppName = "Patch <Window>";
  page.Found = true;
  page.Success = false;
  page.ScheduleList = {"Never", "Weekly", "Monthly"};
  page.Account = {"001", "Acme & \"Sons\"", "Weekly"};
  return page;
}

// Parses `text` as file "t.html" and renders it; the output, or the error text.
std::string render(std::string_view text, const Value& data, Escape mode = Escape::Text) {
  TemplateSet set;
  if (auto parsed = set.AddFile("t.html", text); !parsed) return "parse error: " + parsed.error().text;
  std::string out;
  if (auto run = set.Execute("t.html", data, out, mode); !run) return "exec error: " + run.error().text;
  return out;
}

struct Case {
  std::string_view text;
  std::string_view want;
};

void expectRenders(const std::vector<Case>& cases, const Value& data) {
  for (const Case& c : cases) EXPECT_EQ(render(c.text, data), c.want) << "template: " << c.text;
}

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

TEST(template_exec, fields_variables_and_dot) {
  IndexResponse page = samplePage();
  expectRenders(
      {
          {"{{.AppName}}", "Patch <Window>"},
          {"{{.Account.Name}}|{{$.Account.ID}}", "Acme & \"Sons\"|001"},
          {"{{with .Account}}{{.ID}}/{{$.AppName}}{{end}}", "001/Patch <Window>"},
          {"{{$a := .Account}}{{$a.PatchUpdatePreference}}", "Weekly"},
          {"{{.Found}} {{.Success}}", "true false"},
          {"{{.ScheduleList}}", "[Never Weekly Monthly]"},
          {"{{.Account}}", "{001 Acme & \"Sons\" Weekly}"},
          {"{{(.Account).Name}}", "Acme & \"Sons\""},
          {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
          // An assignment inside a structure changes the outer variable; a declaration shadows it.
          {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
          {"{{$x := 1}}{{if true}}{{$x := 3}}{{$x}}{{end}}{{$x}}", "31"},
          {"{{$x := \"out\"}}{{range .ScheduleList}}{{$x = .}}{{end}}{{$x}}", "Monthly"},
      },
      Value(page));
}

TEST(template_exec, control_structures) {
  IndexResponse page = samplePage();
  expectRenders(
      {
          {"{{if .Found}}yes{{else}}no{{end}}", "yes"},
          {"{{if .Success}}a{{else if .Found}}b{{else}}c{{end}}", "b"},
          {"{{if .Success}}a{{else if .Account.Nothing}}b{{else}}c{{end}}",
           "exec error: template: t.html:1:26: executing \"t.html\" at <.Account.Nothing>: can't evaluate field "
           "Nothing in type lookalike::Account"},
          {"{{if .Success}}a{{else if not .Found}}b{{else}}c{{end}}", "c"},
          {"{{with .AppName}}[{{.}}]{{else}}none{{end}}", "[Patch <Window>]"},
          {"{{with .Success}}yes{{else with .Account}}{{.ID}}{{end}}", "001"},
          {"{{with $n := .Account.Name}}{{$n}}{{end}}", "Acme & \"Sons\""},
          {"{{range .ScheduleList}}<{{.}}>{{end}}", "<Never><Weekly><Monthly>"},
          {"{{range $i, $s := .ScheduleList}}{{$i}}:{{$s}} {{end}}", "0:Never 1:Weekly 2:Monthly "},
          {"{{range $s := .ScheduleList}}{{$s}}{{end}}", "NeverWeeklyMonthly"},
          {"{{range .ScheduleList}}{{if eq . \"Weekly\"}}{{break}}{{end}}{{.}}{{end}}", "Never"},
          {"{{range .ScheduleList}}{{if eq . \"Weekly\"}}{{continue}}{{end}}{{.}}{{end}}", "NeverMonthly"},
          {"{{range 3}}{{.}}{{end}}", "012"},
          {"{{range .Account.ID}}{{end}}",
           "exec error: template: t.html:1:8: executing \"t.html\" at <.Account.ID>: range can't iterate over 001"},
          {"{{range .ScheduleList}}{{if eq . $.Account.PatchUpdatePreference}}*{{end}}{{.}} {{end}}",
           "Never *Weekly Monthly "},
      },
      Value(page));

  Numbers n;
  expectRenders(
      {
          {"{{range .Empty}}x{{else}}empty{{end}}", "empty"},
          {"{{range .Missing}}x{{else}}nil{{end}}", "nil"},
          {"{{range .Primes}}{{.}}{{else}}none{{end}}", "235"},
          {"{{range 0}}x{{else}}none{{end}}", "none"},
      },
      Value(n));
}

TEST(template_exec, truth_follows_the_language) {
  Numbers n;
  expectRenders(
      {
          {"{{if .Zero}}t{{else}}f{{end}}", "f"},
          {"{{if .Seven}}t{{else}}f{{end}}", "t"},
          {"{{if .Empty}}t{{else}}f{{end}}", "f"},
          {"{{if .Primes}}t{{else}}f{{end}}", "t"},
          {"{{if \"\"}}t{{else}}f{{end}}", "f"},
          {"{{if 0.0}}t{{else}}f{{end}}", "f"},
          {"{{if .Missing}}t{{else}}f{{end}}", "f"},
          {"{{if .Owner}}t{{else}}f{{end}}", "f"},
          {"{{if .}}t{{else}}f{{end}}", "t"},  // a record is always true
      },
      Value(n));
}

TEST(template_exec, pipelines_and_functions) {
  IndexResponse page = samplePage();
  expectRenders(
      {
          {"{{.AppName | printf \"%s!\"}}", "Patch <Window>!"},
          {"{{\"a\" | printf \"%s-%s\" \"b\"}}", "b-a"},  // the piped value comes last
          {"{{len .ScheduleList | printf \"%03d\"}}", "003"},
          {"{{printf \"%d\" (len .AppName)}}", "14"},
          {"{{eq .Account.PatchUpdatePreference \"Daily\" \"Weekly\"}}", "true"},
          {"{{eq 1 2 3}} {{ne 1 2}} {{ne \"a\" \"a\"}}", "false true false"},
          {"{{lt 1 2}} {{le 2 2}} {{gt 1.5 2.5}} {{ge \"b\" \"a\"}}", "true true false true"},
          {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"z\"}} {{or 0 \"\"}}", "0 2 z "},
          {"{{and .Found .Account.ID}} {{or .Success \"no\"}}", "001 no"},
          {"{{and false .Account.Nothing}}", "false"},  // and stops before the missing field
          {"{{not .Found}} {{not 0}}", "false true"},
          {"{{len .ScheduleList}} {{len \"héllo\"}}", "3 6"},
          {"{{index .ScheduleList 2}} {{index \"abc\" 1}}", "Monthly 98"},
          {"{{print 1 2 \"a\" 3 \"b\" \"c\"}}", "1 2a3bc"},
          {"{{print nil}} {{print .Found}}", "<nil> true"},
          {"{{println 1 \"a\"}}", "1 a\n"},
          {"{{html \"<a href='x'>&\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;"},
          {"{{urlquery \"a b&c=d/é\"}}", "a+b%26c%3Dd%2F%C3%A9"},
          {"{{$n := len .ScheduleList}}{{if gt $n 2}}many{{end}}", "many"},
          {"{{(index .ScheduleList 0) | len}}", "5"},
      },
      Value(page));
}

TEST(template_exec, literals_and_number_printing) {
  expectRenders(
      {
          {"{{\"tab\\tq\\\"\\u00e9\\x41\\101\"}}", "tab\tq\"éAA"},
          {"{{`raw \\n`}}", "raw \\n"},
          {"{{'a'}} {{'\\n'}} {{'é'}}", "97 10 233"},
          {"{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-5}} {{+5}}", "31 15 15 5 1000 -5 5"},
          {"{{3.0}} {{2.5}} {{-0.5}} {{1e6}} {{123456.0}} {{1234567.0}}", "3 2.5 -0.5 1e+06 123456 1.234567e+06"},
          {"{{0.0001}} {{0.00001}} {{1e21}} {{0x1p-2}}", "0.0001 1e-05 1e+21 0.25"},
          {"{{true}} {{false}}", "true false"},
      },
      Value());
}

TEST(template_exec, printf_verbs_flags_and_mistakes) {
  Numbers n;
  expectRenders(
      {
          {"{{printf \"%5d|%-5d|%05d|%+d\" 42 42 42 42}}", "   42|42   |00042|+42"},
          {"{{printf \"%x %X %#x %o %b %c %U\" 255 255 255 8 5 65 65}}", "ff FF 0xff 10 101 A U+0041"},
          {"{{printf \"%8.3f|%.2e|%g|%v\" 3.14159 1234.5678 0.5 .Half}}", "   3.142|1.23e+03|0.5|0.5"},
          {"{{printf \"%q %q %v %s\" \"a\\\"b\\n\" 'x' .Primes .Primes}}",
           "\"a\\\"b\\n\" 'x' [2 3 5] [%!s(int=2) %!s(int=3) %!s(int=5)]"},  // verbs apply to each item
          {"{{printf \"%6.2s|%-4s|%t\" \"abcdef\" \"é\" true}}", "    ab|é   |true"},
          {"{{printf \"%[2]d %[1]d\" 1 2}} {{printf \"%*d|%-*d|\" 4 7 3 8}}", "2 1    7|8  |"},
          {"{{printf \"%d%%\" .Big}}", "4000000000%"},
          {"{{printf \"%d\" \"x\"}}", "%!d(string=x)"},
          {"{{printf \"%s\" 5}} {{printf \"%s\" nil}} {{printf \"%v\" nil}}", "%!s(int=5) %!s(<nil>) <nil>"},
          {"{{printf \"%d %d\" 1}}", "1 %!d(MISSING)"},
          {"{{printf \"%d\" 1 \"x\"}}", "1%!(EXTRA string=x)"},
          {"{{printf \"%z\" 1}} {{printf \"abc%\"}}", "%!z(int=1) abc%!(NOVERB)"},
          {"{{printf \"%v\" .Accounts}} {{printf \"%v\" .Owner}}", "[] <nil>"},
      },
      Value(n));
}

TEST(template_exec, trimming_and_comments) {
  expectRenders(
      {
          {"a  {{- \"b\" -}}  \n c", "abc"},
          {"a {{- \"b\"}} c", "ab c"},
          {"a {{\"b\" -}} \t\r\n c", "a bc"},
          {"{{- 3}}", "3"},
          {"{{-3}}", "-3"},  // without a space the dash belongs to the number
          {"a {{/* note */}} b", "a  b"},
          {"a {{- /* note */ -}} b", "ab"},
          {"a {{/* multi\nline */}}b", "a b"},
          {"<ul>\n  {{- range .}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>", "<ul>\n  <li>x</li>\n  <li>y</li>\n</ul>"},
      },
      Value(std::vector<std::string>{"x", "y"}));
}

TEST(template_exec, escaping_in_html_mode_only) {
  IndexResponse page = samplePage();
  page.AppName = "<b>&\"'</b>";
  std::string_view nilText = "<i>{{.}}</i>";
  std::string_view safeText = "{{.Found}} {{len .ScheduleList}}";
  EXPECT_EQ(render(nilText, Value(), Escape::Html), "<i>&lt;no value&gt;</i>");
  EXPECT_EQ(render(nilText, Value(), Escape::Text), "<i><no value></i>");
  EXPECT_EQ(render(safeText, Value(page), Escape::Html), "true 3");
  std::string_view shown = "<p>{{.AppName}}|{{printf \"%s<\" .AppName}}|{{index .ScheduleList 0}}</p>";
  page.ScheduleList = {"a<b"};
  EXPECT_EQ(render(shown, Value(page), Escape::Html),
            "<p>&lt;b&gt;&amp;&#34;&#39;&lt;/b&gt;|&lt;b&gt;&amp;&#34;&#39;&lt;/b&gt;&lt;|a&lt;b</p>");
  EXPECT_EQ(render(shown, Value(page), Escape::Text), "<p><b>&\"'</b>|<b>&\"'</b><|a<b</p>");
  EXPECT_EQ(render("{{.ScheduleList}}", Value(page), Escape::Html), "[a&lt;b]");
}

TEST(template_exec, errors_name_template_line_and_cause) {
  IndexResponse page = samplePage();
  Numbers n;
  const std::vector<Case> pageCases = {
      {"line one\n  {{.Nope}}",
       "exec error: template: t.html:2:4: executing \"t.html\" at <.Nope>: can't evaluate field Nope in type "
       "lookalike::IndexResponse"},
      {"{{.AppName.Length}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <.AppName.Length>: can't evaluate field Length in "
       "type string"},
      {"{{template \"missing\" .}}",
       "exec error: template: t.html:1:0: executing \"t.html\" at <{{template \"missing\"...>: no template "
       "\"missing\" associated with template \"t.html\""},
      {"{{index .ScheduleList 3}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <index .ScheduleList ...>: error calling index: "
       "index "
       "out of range: 3"},
      {"{{index .ScheduleList -1}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <index .ScheduleList ...>: error calling index: "
       "index out of range: -1"},
      {"{{index .Account 0}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <index .Account 0>: error calling index: can't "
       "index item of type lookalike::Account"},
      {"{{len 3}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <len 3>: error calling len: len of type int"},
      {"{{len 1 2}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <len 1 2>: wrong number of args for len: want 1 got "
       "2"},
      {"{{not}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <not>: wrong number of args for not: want 1 got 0"},
      {"{{lt 1}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <lt 1>: wrong number of args for lt: want 2 got 1"},
      {"{{and}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <and>: wrong number of args for and: want at least 1 "
       "got 0"},
      {"{{eq 1 \"1\"}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <eq 1 \"1\">: error calling eq: incompatible types "
       "for comparison"},
      {"{{lt 1 2.5}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <lt 1 2.5>: error calling lt: incompatible types for "
       "comparison"},
      {"{{lt true false}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <lt true false>: error calling lt: invalid type for "
       "comparison"},
      {"{{eq .ScheduleList .ScheduleList}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <eq .ScheduleList .Sc...>: error calling eq: "
       "non-comparable type []string"},
      {"{{printf 5}}",
       "exec error: template: t.html:1:2: executing \"t.html\" at <printf 5>: wrong type for value; expected string; "
       "got int"},
  };
  for (const Case& c : pageCases) EXPECT_EQ(render(c.text, Value(page)), c.want) << c.text;
  // Integers compare by value whatever their signedness; nil equals only nil.
  EXPECT_EQ(render("{{eq .Big 4000000000}} {{lt -1 .Big}} {{eq .Missing nil}} {{eq .Seven nil}}", Value(n)),
            "true true true false");
  // Nothing has no fields: a chain through nil prints <no value>, as in the language.
  EXPECT_EQ(render("{{.Owner.Name}}", Value(n)), "<no value>");
}

TEST(template_exec, errors_inside_defines_name_the_define_and_its_file) {
  TemplateSet set;
  ASSERT_TRUE(set.AddFile("base.html", "{{define \"base\"}}\n<h1>{{.Title}}</h1>{{end}}"));
  std::string out;
  Result<void> r = set.Execute("base", Value(samplePage()), out, Escape::Html);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "template: base.html:2:6: executing \"base\" at <.Title>: can't evaluate field Title in type "
            "lookalike::IndexResponse");
  EXPECT_EQ(out, "\n<h1>");  // what was written before the failure stays for the caller to drop
}

TEST(template_exec, unknown_name_and_endless_recursion_are_errors) {
  TemplateSet set;
  ASSERT_TRUE(set.AddFile("loop.html", "{{define \"loop\"}}x{{template \"loop\" .}}{{end}}"));
  std::string out;
  Result<void> missing = set.Execute("base", Value(), out, Escape::Html);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "template: no template \"base\" associated with template set");

  Result<void> endless = set.Execute("loop", Value(), out, Escape::Html);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text,
            "template: loop.html:1:18: executing \"loop\" at <{{template \"loop\" .}...>: exceeded maximum template "
            "depth (200)");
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

  constexpr int kThreads = 8;
  constexpr int kRenders = 300;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRenders; ++i) {
        std::string out;
        if (!shared.Execute("base", Value(page), out, Escape::Html) || out != expected) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_EQ(expected,
            "<h1>Patch &lt;Window&gt;</h1><option>0:Never</option><option selected>1:Weekly</option>"
            "<option>2:Monthly</option>001 Acme &amp;amp; &amp;#34;Sons&amp;#34;");
}

}  // namespace
