#include "web/conditional.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "web/static_tree_fixture.hpp"

namespace pw::web {
namespace {

using namespace test;

struct ConditionCase {
  const char* name;
  const char* method;
  const char* path;
  std::string_view StaticRequest::*field;
  const char* value;
  unsigned status;
};

void PrintTo(const ConditionCase& row, std::ostream* out) { *out << row.name; }

constexpr ConditionCase kConditionCases[] = {
    {"modified_since_same_second", "GET", "/digits.txt", &StaticRequest::ifModifiedSince, kModifiedText, 304},
    {"modified_since_later", "GET", "/digits.txt", &StaticRequest::ifModifiedSince, "Mon, 06 Nov 2023 08:49:38 GMT",
     304},
    {"modified_since_earlier", "GET", "/digits.txt", &StaticRequest::ifModifiedSince, "Mon, 06 Nov 2023 08:49:36 GMT",
     200},
    {"modified_since_two_digit_year", "GET", "/digits.txt", &StaticRequest::ifModifiedSince,
     "Monday, 06-Nov-23 08:49:37 GMT", 304},
    {"modified_since_asctime", "HEAD", "/digits.txt", &StaticRequest::ifModifiedSince, "Mon Nov  6 08:49:37 2023", 304},
    {"modified_since_lower_case_names", "GET", "/digits.txt", &StaticRequest::ifModifiedSince,
     "mon, 06 nov 2023 08:49:37 gmt", 304},
    {"modified_since_garbage_ignored", "GET", "/digits.txt", &StaticRequest::ifModifiedSince, "yesterday", 200},
    {"modified_since_impossible_date", "GET", "/digits.txt", &StaticRequest::ifModifiedSince,
     "Fri, 31 Nov 2023 08:49:37 GMT", 200},
    {"modified_since_only_for_get", "POST", "/digits.txt", &StaticRequest::ifModifiedSince, kModifiedText, 200},
    {"modified_since_on_listing", "GET", "/docs/", &StaticRequest::ifModifiedSince, kModifiedText, 304},
    {"modified_since_without_time", "GET", "/epoch.txt", &StaticRequest::ifModifiedSince, kModifiedText, 200},
    {"none_match_star", "GET", "/digits.txt", &StaticRequest::ifNoneMatch, "*", 304},
    {"none_match_star_unsafe", "PUT", "/digits.txt", &StaticRequest::ifNoneMatch, "*", 412},
    {"none_match_tag", "GET", "/digits.txt", &StaticRequest::ifNoneMatch, "\"abc\"", 200},
    {"unmodified_since_earlier", "GET", "/digits.txt", &StaticRequest::ifUnmodifiedSince,
     "Mon, 06 Nov 2023 08:49:36 GMT", 412},
    {"unmodified_since_same_second", "GET", "/digits.txt", &StaticRequest::ifUnmodifiedSince, kModifiedText, 200},
    {"unmodified_since_garbage_ignored", "GET", "/digits.txt", &StaticRequest::ifUnmodifiedSince, "soon", 200},
    {"match_star", "GET", "/digits.txt", &StaticRequest::ifMatch, "*", 200},
    {"match_star_in_list", "GET", "/digits.txt", &StaticRequest::ifMatch, "\"a\", *", 200},
    {"match_tag", "GET", "/digits.txt", &StaticRequest::ifMatch, "\"abc\"", 412},
};

class static_files_conditions : public static_files, public testing::WithParamInterface<ConditionCase> {};

TEST_P(static_files_conditions, decide_the_status) {
  const ConditionCase& row = GetParam();
  StaticRequest request{.method = row.method, .path = row.path};
  request.*row.field = row.value;
  EXPECT_EQ(serve(request).status, row.status);
}

INSTANTIATE_TEST_SUITE_P(table, static_files_conditions, testing::ValuesIn(kConditionCases),
                         [](const testing::TestParamInfo<ConditionCase>& test) {
                           return std::string(test.param.name);
                         });

TEST_F(static_files, none_match_decides_before_modified_since) {
  const StaticReply reply =
      serve({.method = "GET", .path = "/digits.txt", .ifModifiedSince = kModifiedText, .ifNoneMatch = "\"other\""});
  EXPECT_EQ(reply.status, 200u);
}

TEST_F(static_files, if_match_decides_before_unmodified_since) {
  const StaticReply reply = serve(
      {.method = "GET", .path = "/digits.txt", .ifUnmodifiedSince = "Mon, 06 Nov 2023 08:49:36 GMT", .ifMatch = "*"});
  EXPECT_EQ(reply.status, 200u);
}

// A 304 renews the client's copy: it says for how long again.
TEST_F(static_files, not_modified_carries_only_the_modification_time_and_the_caching) {
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt", .ifModifiedSince = kModifiedText});
  ASSERT_EQ(reply.status, 304u);
  EXPECT_EQ(reply.headers, (Headers{{"Last-Modified", kModifiedText}, {"Cache-Control", kFileCaching}}));
  EXPECT_EQ(reply.BodyLength(), 0u);
}

TEST_F(static_files, precondition_failed_has_an_empty_body) {
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt", .ifMatch = "\"abc\""});
  ASSERT_EQ(reply.status, 412u);
  EXPECT_EQ(reply.headers, (Headers{{"Last-Modified", kModifiedText}, {"Content-Length", "0"}}));
  EXPECT_EQ(reply.BodyLength(), 0u);
}

}  // namespace
}  // namespace pw::web
