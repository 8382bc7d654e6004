#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "template/lookalike.hpp"
#include "template/template.hpp"

namespace {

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
          {"{{html \"\\x00\\\"\"}}", "\xEF\xBF\xBD&#34;"},  // html writes NUL as U+FFFD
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

}  // namespace
