/*
 * Pins the UTF-8 encoder and decoder at the edges of each sequence length, then runs one against
 * the other. Append puts U+FFFD in place of a number that is no scalar value. Decode reads one
 * sequence at an offset and reports invalid bytes as -1 with length 1, so a caller can go on at
 * the next byte.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pw::utf8 {
namespace {

using namespace std::string_literals;

TEST(utf8, appends_scalar_values_and_replaces_the_rest) {
  struct Case {
    // Signed, so that -1 can be tested. 0xE9 splits into 00011 and 101001, which gives C3 A9.
    std::int64_t codePoint;
    std::string bytes;
  } cases[] = {
      {0, "\0"s},
      {'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // surrogates are no scalar values
      {0xDFFF, "\xEF\xBF\xBD"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
      {-1, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The leading x shows that Append keeps what the string already holds.
    std::string out = "x";
    Append(out, c.codePoint);
    EXPECT_EQ(out, "x" + c.bytes) << c.codePoint;
  }
}

TEST(utf8, decodes_valid_sequences_and_steps_over_invalid_bytes) {
  struct Case {
    // The NUL row needs the s suffix, as a plain literal would convert to an empty string.
    std::string text;
    std::size_t at;
    std::int32_t codePoint;
    std::size_t length;
  } cases[] = {
      {"a", 0, 'a', 1},
      {"\0"s, 0, 0, 1},
      {"x\xC3\xA9", 1, 0xE9, 2},
      {"\xE2\x80\xA8", 0, 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"\xC3\xA9", 1, -1, 1},  // a continuation byte alone
      {"\xC3", 0, -1, 1},      // cut short at the end
      {"\xE2\x80", 0, -1, 1},
      {"\xC3x", 0, -1, 1},     // a lead byte without its continuation
      {"\xC0\x80", 0, -1, 1},  // overlong forms
      {"\xC1\xBF", 0, -1, 1},
      {"\xE0\x9F\xBF", 0, -1, 1},
      {"\xF0\x8F\xBF\xBF", 0, -1, 1},
      {"\xED\xA0\x80", 0, -1, 1},      // a surrogate
      {"\xF4\x90\x80\x80", 0, -1, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, -1, 1},
      {"\xF8\x88\x80\x80\x80", 0, -1, 1},  // no five-byte forms
      {"\xFF", 0, -1, 1},
  };
  for (const Case& c : cases) {
    Decoded d = Decode(c.text, c.at);
    EXPECT_EQ(d.codePoint, c.codePoint) << ::testing::PrintToString(c.text) << " at " << c.at;
    EXPECT_EQ(d.length, c.length) << ::testing::PrintToString(c.text) << " at " << c.at;
  }
}

TEST(utf8, every_appended_scalar_value_decodes_back) {
  for (std::int64_t r = 0; r <= 0x10FFFF; ++r) {
    // Append turns surrogates into U+FFFD, which could not compare equal to r.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string bytes;
    Append(bytes, r);
    Decoded d = Decode(bytes, 0);
    // ASSERT stops at the first mismatch instead of reporting up to a million.
    ASSERT_EQ(d.codePoint, r);
    ASSERT_EQ(d.length, bytes.size()) << r;
  }
}

}  // namespace
}  // namespace pw::utf8
