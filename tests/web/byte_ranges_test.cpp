#include "web/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "web/static_tree_fixture.hpp"

namespace pw::web {
namespace {

using namespace test;

// ---- Range requests on "0123456789"

struct RangeCase {
  const char* name;
  const char* method;
  const char* range;
  const char* ifRange;
  unsigned status;
  const char* contentRange;  // "" when none is sent
  const char* body;
};

void PrintTo(const RangeCase& row, std::ostream* out) { *out << row.name; }

constexpr const char* kWhole = "0123456789";
constexpr const char* kUnsatisfiable = "416 Range Not Satisfiable\n";

constexpr RangeCase kRangeCases[] = {
    {"first_bytes", "GET", "bytes=0-3", "", 206, "bytes 0-3/10", "0123"},
    {"middle_bytes_for_head", "HEAD", "bytes=2-4", "", 206, "bytes 2-4/10", "234"},
    {"open_end", "GET", "bytes=7-", "", 206, "bytes 7-9/10", "789"},
    {"suffix", "GET", "bytes=-3", "", 206, "bytes 7-9/10", "789"},
    {"end_past_the_file", "GET", "bytes=5-100", "", 206, "bytes 5-9/10", "56789"},
    {"suffix_longer_than_file", "GET", "bytes=-100", "", 206, "bytes 0-9/10", kWhole},
    {"unit_in_upper_case", "GET", "BYTES=1-1", "", 206, "bytes 1-1/10", "1"},
    {"unsatisfiable_one_dropped", "GET", "bytes=20-30, 1-2", "", 206, "bytes 1-2/10", "12"},
    {"empty_list_elements_skipped", "GET", "bytes=,1-2,", "", 206, "bytes 1-2/10", "12"},
    {"start_at_the_size", "GET", "bytes=10-", "", 416, "bytes */10", kUnsatisfiable},
    {"empty_suffix", "GET", "bytes=-0", "", 416, "bytes */10", kUnsatisfiable},
    {"start_too_big_for_64_bits", "GET", "bytes=99999999999999999999999-", "", 416, "bytes */10", kUnsatisfiable},
    {"end_before_start", "GET", "bytes=3-1", "", 416, "bytes */10", kUnsatisfiable},
    {"not_a_number", "GET", "bytes=a-b", "", 416, "bytes */10", kUnsatisfiable},
    {"no_dash", "GET", "bytes=5", "", 416, "bytes */10", kUnsatisfiable},
    {"no_ranges", "GET", "bytes=", "", 416, "bytes */10", kUnsatisfiable},
    {"no_unit", "GET", "0-3", "", 416, "bytes */10", kUnsatisfiable},
    // Units we do not know are ignored rather than refused.
    {"unknown_unit", "GET", "lines=0-3", "", 200, "", kWhole},
    // Overlapping ranges, and more than 16, get the whole file.
    {"ranges_exceeding_the_file", "GET", "bytes=0-5,3-9", "", 200, "", kWhole},
    {"overlap_within_the_file", "GET", "bytes=0-3,2-2", "", 200, "", kWhole},
    {"overlap_out_of_order", "GET", "bytes=5-6,0-9", "", 200, "", kWhole},
    {"seventeen_ranges", "GET", "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,0-0,1-1,2-2,3-3,4-4,5-5,6-6", "", 200,
     "", kWhole},
    {"seventeen_unsatisfiable_ranges", "GET",
     "bytes=20-,21-,22-,23-,24-,25-,26-,27-,28-,29-,30-,31-,32-,33-,34-,35-,36-", "", 200, "", kWhole},
    {"only_for_get_and_head", "POST", "bytes=0-3", "", 200, "", kWhole},
    {"if_range_same_date", "GET", "bytes=0-3", kModifiedText, 206, "bytes 0-3/10", "0123"},
    {"if_range_other_date", "GET", "bytes=0-3", "Mon, 06 Nov 2023 08:49:38 GMT", 200, "", kWhole},
    {"if_range_entity_tag", "GET", "bytes=0-3", "\"abc\"", 200, "", kWhole},
    {"if_range_weak_tag", "GET", "bytes=0-3", "W/\"abc\"", 200, "", kWhole},
    {"if_range_garbage", "GET", "bytes=0-3", "whenever", 200, "", kWhole},
    // A failed If-Range drops the Range before it is read, so even a broken one is not refused.
    {"if_range_failed_hides_bad_range", "GET", "bytes=x", "\"abc\"", 200, "", kWhole},
};

class static_files_ranges : public static_files, public testing::WithParamInterface<RangeCase> {};

TEST_P(static_files_ranges, select_the_bytes) {
  const RangeCase& row = GetParam();
  const StaticReply reply =
      serve({.method = row.method, .path = "/digits.txt", .ifRange = row.ifRange, .range = row.range});
  EXPECT_EQ(reply.status, row.status);
  EXPECT_EQ(headerOf(reply, "Content-Range"), row.contentRange);
  EXPECT_EQ(bodyOf(reply), row.body);
  EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(std::string_view(row.body).size()));
}

INSTANTIATE_TEST_SUITE_P(table, static_files_ranges, testing::ValuesIn(kRangeCases),
                         [](const testing::TestParamInfo<RangeCase>& test) { return std::string(test.param.name); });

TEST_F(static_files, single_range_keeps_the_file_type) {
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt", .range = "bytes=0-3"});
  EXPECT_EQ(reply.headers, (Headers{{"Last-Modified", kModifiedText},
                                    {"Cache-Control", kFileCaching},
                                    {"Accept-Ranges", "bytes"},
                                    {"Content-Type", kText},
                                    {"Content-Range", "bytes 0-3/10"},
                                    {"Content-Length", "4"}}));
}

TEST_F(static_files, several_ranges_make_a_multipart_body) {
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt", .range = "bytes=0-1, 7-"});
  ASSERT_EQ(reply.status, 206u);
  const std::string type = headerOf(reply, "Content-Type");
  const std::string kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  const std::string boundary = type.substr(kPrefix.size());
  ASSERT_FALSE(boundary.empty());
  const std::string expected = "--" + boundary +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n"
                               "01\r\n--" +
                               boundary +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 7-9/10\r\n\r\n"
                               "789\r\n--" +
                               boundary + "--\r\n";
  EXPECT_EQ(bodyOf(reply), expected);
  EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(headerOf(reply, "Content-Range"), "");
}

TEST_F(static_files, sixteen_ranges_side_by_side_are_still_served_as_ranges) {
  std::string range = "bytes=0-0";
  for (int i = 1; i < 10; ++i) range += "," + std::to_string(i) + "-" + std::to_string(i);
  range += ",-0,-0,-0,-0,-0,-0";  // empty suffixes count as ranges asked for, not as bytes
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt", .range = range});
  EXPECT_EQ(reply.status, 206u);
  EXPECT_EQ(reply.segments.size(), 10u);
}

TEST_F(static_files, empty_file_ignores_a_range_it_cannot_meet) {
  const StaticReply reply = serve({.method = "GET", .path = "/empty.txt", .range = "bytes=0-"});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(headerOf(reply, "Content-Length"), "0");
  EXPECT_EQ(bodyOf(reply), "");
}

TEST_F(static_files, empty_file_still_refuses_a_broken_range) {
  const StaticReply reply = serve({.method = "GET", .path = "/empty.txt", .range = "bytes=oops"});
  EXPECT_EQ(reply.status, 416u);
  EXPECT_EQ(headerOf(reply, "Content-Range"), "bytes */0");
}

}  // namespace
}  // namespace pw::web
