#include "support/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pw::url {
namespace {

using namespace std::string_literals;

TEST(percent_encoding, encodes_all_but_unreserved_and_the_kept) {
  struct Case {
    std::string text;
    const char* alsoKept;
    const char* encoded;
  } cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d#e", "", "a%20b%2Fc%3Fd%23e"},
      {"a b/c?d#e", "/", "a%20b/c%3Fd%23e"},
      {"\xC3\xA9\x7F\xFF", "", "%C3%A9%7F%FF"},
      {"\0%"s, "", "%00%25"},
      {"it's x&y", "!$()*+,;=:@", "it%27s%20x%26y"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.text, c.alsoKept), c.encoded) << c.encoded;
}

TEST(percent_encoding, form_encoding_writes_a_space_as_plus_and_escapes_a_plus) {
  EXPECT_EQ(FormEncode("a b+c&d=\xC3\xA9~"), "a+b%2Bc%26d%3D%C3%A9~");
  EXPECT_EQ(DecodeFormComponent(FormEncode("a b+c&d=\xC3\xA9~")), "a b+c&d=\xC3\xA9~");
}

TEST(percent_encoding, decodes_form_components) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"", ""},
      {"a+b%41%6a%6A", "a bAjj"},
      {"%2B+%2b", "+ +"},
      {"%00%FF", "\0\xFF"s},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"x%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFormComponent(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace pw::url
