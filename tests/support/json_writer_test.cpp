#include "support/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace pw::json {
namespace {

using namespace std::string_literals;

std::string asJsonString(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

struct EscapeCase {
  const char* label;
  std::string input;
  std::string want;  // without the surrounding quotes
};

class json_escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(json_escape, writes_the_expected_bytes) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(asJsonString(c.input), "\"" + c.want + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    table, json_escape,
    testing::Values(EscapeCase{"empty", "", ""}, EscapeCase{"plain_ascii", "Lundi 04:00 / ~", "Lundi 04:00 / ~"},
                    EscapeCase{"quote_and_backslash", R"(a"b\c)", R"(a\"b\\c)"},
                    EscapeCase{"named_control_escapes", "\n\r\t", R"(\n\r\t)"},
                    EscapeCase{"other_controls_as_hex", "\0\x01\b\f\x1f"s, R"(\u0000\u0001\u0008\u000c\u001f)"},
                    EscapeCase{"html_characters", "<a href='x'>&amp;", R"(\u003ca href='x'\u003e\u0026amp;)"},
                    EscapeCase{"del_stays_raw", "\x7f", "\x7f"},
                    EscapeCase{"two_byte_character", "\u00e0 \u00e9", "\u00e0 \u00e9"},
                    EscapeCase{"three_and_four_byte_characters", "\u20ac\U0001F600\U0010FFFF",
                               "\u20ac\U0001F600\U0010FFFF"},
                    EscapeCase{"line_and_paragraph_separators", "a\u2028b\u2029c\u2027",
                               R"(a\u2028b\u2029c)"
                               "\u2027"},
                    EscapeCase{"lone_continuation_byte", "a\x80z", R"(a\ufffdz)"},
                    EscapeCase{"bytes_never_in_utf8", "\xc0\xc1\xf5\xff", R"(\ufffd\ufffd\ufffd\ufffd)"},
                    // Overlong "/" in two and three bytes: one replacement per byte.
                    EscapeCase{"overlong_forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
                               R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},
                    EscapeCase{"encoded_surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
                    EscapeCase{"last_code_point_before_surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
                    EscapeCase{"above_last_code_point", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
                    EscapeCase{"truncated_at_end", "x\xe2\x82", R"(x\ufffd\ufffd)"},
                    // The valid character right after a broken sequence is kept whole.
                    EscapeCase{"truncated_before_valid_character", "\xe2\x82\xc3\xa9<",
                               R"(\ufffd\ufffd)"
                               "\u00e9"
                               R"(\u003c)"}),
    [](const testing::TestParamInfo<EscapeCase>& test) { return std::string(test.param.label); });

TEST(json_writer, writes_the_preference_update_body_byte_for_byte) {
  boost::json::object body;
  body["Server_Patch_Update_Preferences__c"] = "Lundi \u00e0 partir de 04:00";
  std::string text = Write(body);
  EXPECT_EQ(text, "{\"Server_Patch_Update_Preferences__c\":\"Lundi \u00e0 partir de 04:00\"}");
  EXPECT_EQ(text.size(), 65u);
}

TEST(json_writer, writes_the_teams_card_in_the_callers_member_order) {
  std::string text = "{";
  AppendString(text, "title");
  text += ':';
  AppendString(text, "Le client Alpha & Beta <Ouest> souhaite automatiser son reboot !");
  text += ',';
  AppendString(text, "text");
  text += ':';
  AppendString(text, "Alpha & Beta <Ouest>\nLundi \u00e0 partir de 04:00");
  text += '}';
  EXPECT_EQ(text, R"({"title":"Le client Alpha \u0026 Beta \u003cOuest\u003e souhaite automatiser son reboot !",)"
                  R"("text":"Alpha \u0026 Beta \u003cOuest\u003e\nLundi )"
                  "\u00e0"
                  R"( partir de 04:00"})");
  EXPECT_EQ(text.size(), 162u);
}

TEST(json_writer, sorts_members_by_name_bytes_at_every_level) {
  boost::json::value v =
      boost::json::parse(R"({"b":1,"a":{"z":1,"\u00e9":2,"Z":3,"<":4},"":[3,{"y":true,"x":null}],"aa":"s"})");
  // "<" is 0x3c and "\u00e9" starts with 0xc3, so they go first and last.
  EXPECT_EQ(Write(v), R"({"":[3,{"x":null,"y":true}],"a":{"\u003c":4,"Z":3,"z":1,")"
                      "\u00e9"
                      R"(":2},"aa":"s","b":1})");
}

TEST(json_writer, writes_empty_containers_and_literals) {
  boost::json::value v = boost::json::parse(R"([[],{},true,false,null,""])");
  EXPECT_EQ(Write(v), R"([[],{},true,false,null,""])");
}

struct NumberCase {
  const char* label;
  boost::json::value value;
  std::string want;
};

class json_number : public testing::TestWithParam<NumberCase> {};

TEST_P(json_number, writes_the_expected_text) { EXPECT_EQ(Write(GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    table, json_number,
    testing::Values(
        NumberCase{"int64", boost::json::value(std::int64_t{-42}), "-42"},
        NumberCase{"int64_min", boost::json::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        NumberCase{"uint64_max", boost::json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        NumberCase{"zero", boost::json::value(0.0), "0"}, NumberCase{"negative_zero", boost::json::value(-0.0), "-0"},
        NumberCase{"integral_double", boost::json::value(3.0), "3"},
        NumberCase{"two_to_the_53", boost::json::value(9007199254740992.0), "9007199254740992"},
        // Exact digits, not the shortest round trip "1152921504606847000".
        NumberCase{"two_to_the_60", boost::json::value(1152921504606846976.0), "1152921504606846976"},
        NumberCase{"largest_without_exponent", boost::json::value(1e20), "100000000000000000000"},
        NumberCase{"first_with_exponent", boost::json::value(1e21), "1e+21"},
        NumberCase{"large_with_fraction_digits", boost::json::value(-1.5e300), "-1.5e+300"},
        NumberCase{"fraction", boost::json::value(0.1), "0.1"},
        NumberCase{"shortest_round_trip", boost::json::value(0.1 + 0.2), "0.30000000000000004"},
        NumberCase{"smallest_without_exponent", boost::json::value(1e-6), "0.000001"},
        NumberCase{"first_small_with_exponent", boost::json::value(1e-7), "1e-7"},
        NumberCase{"small_with_digits", boost::json::value(-1.234e-7), "-1.234e-7"},
        NumberCase{"smallest_subnormal", boost::json::value(5e-324), "5e-324"},
        NumberCase{"nan", boost::json::value(std::nan("")), "null"},
        NumberCase{"infinity", boost::json::value(-std::numeric_limits<double>::infinity()), "null"}),
    [](const testing::TestParamInfo<NumberCase>& test) { return std::string(test.param.label); });

TEST(json_writer, doubles_read_back_to_the_same_value) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 5000; ++i) {
    std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = Write(boost::json::value(d));
    // Boost.JSON 1.81 does not round every number exactly, so strtod reads it back.
    char* end = nullptr;
    double got = std::strtod(text.c_str(), &end);
    ASSERT_EQ(end, text.c_str() + text.size()) << text;
    ASSERT_EQ(got, d) << text;
    bool plain = d == 0 || (std::fabs(d) < 1e21 && std::fabs(d) >= 1e-6);
    ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
  }
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

TEST(json_writer, any_bytes_give_a_json_string) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> length(0, 48);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 4000; ++i) {
    std::string input;
    for (int n = length(random); n > 0; --n) input += static_cast<char>(byte(random));
    std::string text = asJsonString(input);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    ASSERT_FALSE(ec) << ec.message() << " for " << testing::PrintToString(input);
    ASSERT_TRUE(v.is_string());
  }
}

TEST(json_writer, valid_utf8_decodes_back_to_the_input) {
  // Mostly the characters that take an escape, plus any scalar value.
  const char32_t special[] = {'"', '\\', '\n', '\r', '\t', 0, 0x1F, '<', '>', '&', '/', 0x7F, 0x2028, 0x2029};
  std::mt19937 random(13);
  std::uniform_int_distribution<int> length(0, 32);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<std::size_t> which(0, std::size(special) - 1);
  std::uniform_int_distribution<char32_t> ascii(0, 0x7F);
  std::uniform_int_distribution<char32_t> scalar(0, 0x10FFFF - 0x800);
  for (int i = 0; i < 4000; ++i) {
    std::string input;
    for (int n = length(random); n > 0; --n) {
      char32_t c;
      switch (pick(random)) {
        case 0: c = special[which(random)]; break;
        case 1: c = ascii(random); break;
        default:
          c = scalar(random);
          if (c >= 0xD800) c += 0x800;  // skip the surrogates
          break;
      }
      appendUtf8(input, c);
    }
    std::string text = asJsonString(input);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    ASSERT_FALSE(ec) << ec.message() << " for " << testing::PrintToString(input);
    ASSERT_EQ(std::string_view(v.as_string()), input) << text;
    ASSERT_EQ(text.find_first_of("<>&\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace pw::json
