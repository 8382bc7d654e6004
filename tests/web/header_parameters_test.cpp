#include "web/header_parameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pw::web {
namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

TEST(header_parameters, token_and_parameters_or_nothing) {
  struct Case {
    const char* text;
    const char* token;
    Parameters parameters;
    bool valid;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", "multipart/form-data", {{"boundary", "XyZ"}}, true},
      {" Form-Data ;\tNAME=\"a\\\"b\" ; filename=x.txt", "form-data", {{"name", "a\"b"}, {"filename", "x.txt"}}, true},
      {"a; b = \"x; y\" ; c=1", "a", {{"b", "x; y"}, {"c", "1"}}, true},
      {"text/plain;;charset=utf-8;", "text/plain", {{"charset", "utf-8"}}, true},
      {"TEXT/HTML", "text/html", {}, true},
      {"", "", {}, true},
      // Parameters that do not parse drop them all; the token stays.
      {"a; b", "a", {}, false},
      {"a; =x", "a", {}, false},
      {"a; b=", "a", {}, false},
      {"a; b=1; c=\"open", "a", {}, false},
      {"a; b=\"x\" c", "a", {}, false},
  };
  for (const Case& c : cases) {
    const HeaderValue value = ParseHeaderValue(c.text);
    EXPECT_EQ(value.token, c.token) << c.text;
    EXPECT_EQ(value.parameters, c.parameters) << c.text;
    EXPECT_EQ(value.valid, c.valid) << c.text;
  }
}

TEST(header_parameters, first_parameter_of_a_name_counts) {
  const HeaderValue value = ParseHeaderValue("form-data; name=first; NAME=second");
  ASSERT_NE(value.Parameter("name"), nullptr);
  EXPECT_EQ(*value.Parameter("name"), "first");
  EXPECT_EQ(value.Parameter("filename"), nullptr);
}

}  // namespace
}  // namespace pw::web
