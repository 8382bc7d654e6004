#include "app/template_folders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "template/detail/value.hpp"

namespace pw::app {
namespace {

using ::testing::HasSubstr;

// A shipped folder and an operator's folder beside it, in a temporary folder removed at the end.
class template_folders : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/pw-template-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    root_ = folder;
    shipped_ = root_ + "/templates";
    own_ = root_ + "/etc-templates";
    std::filesystem::create_directory(shipped_);
    write(shipped_ + "/base.html", R"({{define "base"}}shipped base, {{template "footer"}}{{end}})");
    write(shipped_ + "/footer.html", R"({{define "footer"}}shipped footer{{end}})");
    write(shipped_ + "/teams-message.html", R"({{define "teams-message"}}notice{{end}})");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  static std::string render(const tmpl::TemplateSet& set, const char* name = "base") {
    std::string out;
    EXPECT_TRUE(set.Execute(name, tmpl::Value(), out, tmpl::Escape::Html));
    return out;
  }

  std::string root_, shipped_, own_;
};

TEST_F(template_folders, an_operators_file_replaces_the_shipped_one_of_its_name_alone) {
  std::filesystem::create_directory(own_);
  write(own_ + "/footer.html", R"({{define "footer"}}our footer{{end}})");
  write(own_ + "/notes.txt", "not a template");
  Result<tmpl::TemplateSet> set = ParseTemplates(own_, shipped_);
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(render(*set), "shipped base, our footer");
  EXPECT_EQ(render(*set, "teams-message"), "notice");
}

TEST_F(template_folders, a_missing_or_unset_operators_folder_serves_the_shipped_set) {
  for (const std::string& overrides : {std::string(), own_}) {
    Result<tmpl::TemplateSet> set = ParseTemplates(overrides, shipped_);
    ASSERT_TRUE(set) << set.error().text;
    EXPECT_EQ(render(*set), "shipped base, shipped footer");
  }
}

TEST_F(template_folders, an_operators_file_adds_a_template_the_shipped_set_lacks) {
  std::filesystem::create_directory(own_);
  write(own_ + "/base.html", R"({{define "base"}}ours, {{template "extra"}}{{end}})");
  write(own_ + "/extra.html", R"({{define "extra"}}extra{{end}})");
  Result<tmpl::TemplateSet> set = ParseTemplates(own_, shipped_);
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(render(*set), "ours, extra");
}

TEST_F(template_folders, errors_name_the_file_to_mend) {
  std::filesystem::create_directory(own_);
  write(own_ + "/base.html", "{{define \"base\"}}\n{{if .Found}}unclosed{{end}}");
  Result<tmpl::TemplateSet> set = ParseTemplates(own_, shipped_);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().text, HasSubstr("template: " + own_ + "/base.html:"));

  // A shipped file that does not parse is named as the shipped folder alone names it.
  std::filesystem::remove(own_ + "/base.html");
  write(shipped_ + "/footer.html", "{{define \"footer\"}}");
  set = ParseTemplates(own_, shipped_);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().text, HasSubstr("template: footer.html:"));
}

TEST_F(template_folders, an_operators_folder_that_cannot_be_read_is_an_error_not_the_shipped_set) {
  write(own_, "a file, not a folder");
  Result<tmpl::TemplateSet> set = ParseTemplates(own_, shipped_);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().text, HasSubstr(own_));
}

TEST_F(template_folders, the_start_takes_the_folder_from_the_environment_before_dotenv) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  write(".env", "TEMPLATES_OVERRIDE_DIR=/from/dotenv\n");
  ::unsetenv("TEMPLATES_OVERRIDE_DIR");
  EXPECT_EQ(OverridesAtStart(), "/from/dotenv");
  ::setenv("TEMPLATES_OVERRIDE_DIR", "/from/environment", 1);
  EXPECT_EQ(OverridesAtStart(), "/from/environment");
  // Present but empty, as .env's rule has it: the environment's value stands.
  ::setenv("TEMPLATES_OVERRIDE_DIR", "", 1);
  EXPECT_EQ(OverridesAtStart(), "");
  ::unsetenv("TEMPLATES_OVERRIDE_DIR");
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace pw::app
