#include "web/url_encoded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pw::web {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct URLEncodedCase {
  const char* label;
  std::string text;
  Pairs want;
};

class url_encoded : public testing::TestWithParam<URLEncodedCase> {};

TEST_P(url_encoded, gives_the_pairs) { EXPECT_EQ(ParseURLEncoded(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    table, url_encoded,
    testing::Values(URLEncodedCase{"empty", "", {}},
                    URLEncodedCase{"pairs_in_order", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
                    URLEncodedCase{"plus_is_space", "a+b=Lundi+04%3A00", {{"a b", "Lundi 04:00"}}},
                    URLEncodedCase{"escaped_plus_stays_plus", "x=%2B%2b", {{"x", "++"}}},
                    URLEncodedCase{"escaped_name", "patch%2Dpreference=1", {{"patch-preference", "1"}}},
                    // Bytes come through as they are, whatever the charset.
                    URLEncodedCase{"latin1_byte", "x=Lundi+%E0", {{"x", "Lundi \xe0"}}},
                    URLEncodedCase{"semicolon_pairs_dropped", "a=1;b=2&c=3&d;=4&e=;", {{"c", "3"}}},
                    URLEncodedCase{"malformed_escapes_dropped", "a=%zz&b=%4&c=%&%g1=x&d=1&e=%4", {{"d", "1"}}},
                    URLEncodedCase{"empty_pairs_skipped", "&&a=1&&", {{"a", "1"}}},
                    URLEncodedCase{"no_equals_gives_empty_value", "flag&b=", {{"flag", ""}, {"b", ""}}},
                    URLEncodedCase{"name_ends_at_first_equals", "a=b=c&=v", {{"a", "b=c"}, {"", "v"}}}),
    [](const testing::TestParamInfo<URLEncodedCase>& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace pw::web
