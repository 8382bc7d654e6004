/*
 * Checks the unpadded base64url encoder against a table covering each input length modulo three.
 */
#include "support/base64url.hpp"

#include <gtest/gtest.h>

namespace pw::base64url {
namespace {

using namespace std::string_literals;

TEST(base64url, encodes_without_padding_in_the_url_alphabet) {
  struct Case {
    // A std::string, built with the s suffix where needed, because a const char* would end at the
    // first zero byte.
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // "+" and "/" of plain base64 become "-" and "_".
      {"\xfb\xff\xbf"s, "-_-_"},
      {"\x00\x00"s, "AAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.bytes), c.text) << c.text;
}

}  // namespace
}  // namespace pw::base64url
