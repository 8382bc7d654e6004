#include "page/form.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "web/multipart.hpp"

namespace pw::page {
namespace {

using namespace std::string_literals;
using Values = std::vector<std::string>;

constexpr std::string_view kField = "patch-preference";
constexpr std::size_t kChunkSize = 64 << 10;

FormBodyReader readBody(std::string_view contentType, std::string_view body, std::size_t chunk = kChunkSize) {
  FormBodyReader reader(contentType, kField);
  for (std::size_t at = 0; at < body.size(); at += chunk) reader.Feed(body.substr(at, chunk));
  reader.Finish();
  return reader;
}

struct SourceCase {
  const char* label;
  std::string contentType;
  std::string body;
  std::string query;
  std::string want;
};

const std::string MultipartType = "multipart/form-data; boundary=XyZ";

std::string multipartValue(std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"patch-preference\"\r\n\r\n" + std::string(value) +
         "\r\n--XyZ--\r\n";
}

class form_first_value : public testing::TestWithParam<SourceCase> {};

TEST_P(form_first_value, takes_the_value_from_the_right_source) {
  const SourceCase& c = GetParam();
  FormBodyReader reader = readBody(c.contentType, c.body);
  EXPECT_EQ(FirstFormValue(kField, c.query, &reader), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    table, form_first_value,
    testing::Values(
        SourceCase{"url_encoded_body_wins_over_query", "application/x-www-form-urlencoded",
                   "patch-preference=body&patch-preference=second", "patch-preference=query", "body"},
        SourceCase{"query_wins_over_multipart", MultipartType, multipartValue("body"), "patch-preference=query",
                   "query"},
        SourceCase{"multipart_when_query_lacks_field", MultipartType, multipartValue("body"), "other=1", "body"},
        SourceCase{"query_when_url_encoded_body_lacks_field", "application/x-www-form-urlencoded", "other=1",
                   "a=b&patch-preference=query", "query"},
        SourceCase{"missing_content_type_gives_only_query", "", "patch-preference=body", "patch-preference=query",
                   "query"},
        SourceCase{"missing_content_type_without_query", "", "patch-preference=body", "", ""},
        SourceCase{"other_media_type_gives_nothing", "text/plain", "patch-preference=body", "", ""},
        SourceCase{"media_type_case_and_parameters_ignored", "Application/X-WWW-Form-Urlencoded; charset=latin1",
                   "patch-preference=Lundi+%E0", "patch-preference=query", "Lundi \xe0"},
        SourceCase{"multipart_type_case_ignored", "Multipart/Form-Data; BOUNDARY=\"XyZ\"", multipartValue("body"), "",
                   "body"},
        SourceCase{"empty_body_value_still_wins", "application/x-www-form-urlencoded",
                   "patch-preference=", "patch-preference=query", ""},
        SourceCase{"neither_source", "application/x-www-form-urlencoded", "a=1", "b=2", ""}),
    [](const testing::TestParamInfo<SourceCase>& test) { return std::string(test.param.label); });

TEST(form, only_the_two_form_media_types_want_the_body) {
  EXPECT_TRUE(FormBodyReader("application/x-www-form-urlencoded", kField).WantsBody());
  EXPECT_TRUE(FormBodyReader(" multipart/form-data ; boundary=a", kField).WantsBody());
  EXPECT_FALSE(FormBodyReader("", kField).WantsBody());
  EXPECT_FALSE(FormBodyReader("application/octet-stream", kField).WantsBody());
  EXPECT_FALSE(FormBodyReader("multipart/mixed; boundary=a", kField).WantsBody());
  EXPECT_FALSE(FormBodyReader("application/x-www-form-urlencoded-x", kField).WantsBody());
  EXPECT_TRUE(FormBodyReader(MultipartType, kField).QueryFirst());
  EXPECT_FALSE(FormBodyReader("application/x-www-form-urlencoded", kField).QueryFirst());
}

TEST(form, null_body_gives_the_query_value) {
  EXPECT_EQ(FirstFormValue(kField, "patch-preference=Mardi+02%3A00&patch-preference=x", nullptr), "Mardi 02:00");
  EXPECT_EQ(FirstFormValue(kField, "patch-preference;=x", nullptr), "");
}

TEST(form, body_not_received_in_full_gives_no_values) {
  FormBodyReader reader("application/x-www-form-urlencoded", kField);
  reader.Feed("patch-preference=body");
  EXPECT_TRUE(reader.Values().empty());
  EXPECT_EQ(FirstFormValue(kField, "patch-preference=query", &reader), "query");
  reader.Finish();
  reader.Feed("&patch-preference=late");
  EXPECT_EQ(reader.Values(), Values{"body"});
}

// A url-encoded body of exactly `size` bytes carrying the field first.
std::string urlEncodedBodyOfSize(std::size_t size) {
  std::string body = "patch-preference=kept&filler=";
  body.resize(size, 'a');
  return body;
}

TEST(form, url_encoded_body_up_to_the_limit_is_kept) {
  FormBodyReader reader = readBody("application/x-www-form-urlencoded", urlEncodedBodyOfSize(kMaxURLEncodedBody));
  EXPECT_EQ(reader.Values(), Values{"kept"});
}

TEST(form, url_encoded_body_one_byte_over_the_limit_is_dropped) {
  FormBodyReader reader = readBody("application/x-www-form-urlencoded", urlEncodedBodyOfSize(kMaxURLEncodedBody + 1));
  EXPECT_TRUE(reader.Values().empty());
  EXPECT_EQ(FirstFormValue(kField, "patch-preference=query", &reader), "query");
}

struct MultipartCase {
  const char* label;
  std::string contentType;
  std::string body;
  Values want;  // empty when the body is dropped
};

class form_multipart : public testing::TestWithParam<MultipartCase> {};

TEST_P(form_multipart, gives_the_values_of_the_field) {
  const MultipartCase& c = GetParam();
  EXPECT_EQ(readBody(c.contentType, c.body).Values(), c.want);
}

const std::string ValuePart = "--XyZ\r\nContent-Disposition: form-data; name=\"patch-preference\"\r\n\r\nvalue\r\n";

INSTANTIATE_TEST_SUITE_P(
    table, form_multipart,
    testing::Values(
        MultipartCase{"value_part", MultipartType, multipartValue("Lundi \xc3\xa0 04:00"), {"Lundi \xc3\xa0 04:00"}},
        MultipartCase{"values_in_order_among_other_fields",
                      MultipartType,
                      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n"
                      "--XyZ\r\nContent-Disposition: form-data; name=\"patch-preference\"\r\n\r\none\r\n"
                      "--XyZ\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; "
                      "name=\"patch-preference\"\r\n\r\ntwo\r\n--XyZ--",
                      {"one", "two"}},
        MultipartCase{"file_parts_never_give_values",
                      MultipartType,
                      "--XyZ\r\nContent-Disposition: form-data; name=\"patch-preference\"; filename=\"a.txt\"\r\n"
                      "Content-Type: text/plain\r\n\r\nfile\r\n"
                      "--XyZ\r\nContent-Disposition: form-data; name=\"patch-preference\"; filename=\"\"\r\n\r\n"
                      "empty name\r\n"
                      "--XyZ\r\nContent-Disposition: form-data; name=\"patch-preference\"\r\n\r\nvalue\r\n--XyZ--",
                      {"value"}},
        MultipartCase{"parts_without_form_name_give_nothing",
                      MultipartType,
                      "--XyZ\r\nContent-Disposition: attachment; name=\"patch-preference\"\r\n\r\na\r\n"
                      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nb\r\n"
                      "--XyZ\r\n\r\nc\r\n--XyZ--",
                      {}},
        MultipartCase{"header_and_parameter_names_ignore_case",
                      MultipartType,
                      "--XyZ\r\ncontent-DISPOSITION:FORM-DATA;NAME=patch-preference\r\n\r\nv\r\n--XyZ--",
                      {"v"}},
        MultipartCase{"preamble_epilogue_and_padding_ignored",
                      MultipartType,
                      "preamble --XyZ\r\n\r\n--XyZ \t\r\n"
                      "Content-Disposition: form-data; name=\"patch-preference\"\r\n\r\nv\r\n"
                      "--XyZ--\r\n--XyZ\r\nContent-Disposition: form-data; name=\"patch-preference\"\r\n\r\nw\r\n",
                      {"v"}},
        MultipartCase{"bare_line_feeds",
                      MultipartType,
                      "--XyZ\nContent-Disposition: form-data; name=\"patch-preference\"\n\nv\n--XyZ--\n",
                      {"v"}},
        // Line ends and boundary text not at a line start belong to the value.
        MultipartCase{"content_keeps_its_bytes",
                      MultipartType,
                      multipartValue("a\r\nb --XyZ\r\n\r-\n-XyZ\r\r\n"),
                      {"a\r\nb --XyZ\r\n\r-\n-XyZ\r\r\n"}},
        MultipartCase{"empty_value", MultipartType, multipartValue(""), {""}},
        MultipartCase{"quoted_boundary_with_blanks",
                      "multipart/form-data; charset=utf-8; boundary=\"a b;c\"",
                      "--a b;c\r\nContent-Disposition: form-data; name=\"patch-preference\"\r\n\r\nv\r\n--a b;c--",
                      {"v"}},
        MultipartCase{"no_parts", MultipartType, "--XyZ--\r\n", {}},
        MultipartCase{"no_boundary_parameter", "multipart/form-data", multipartValue("v"), {}},
        MultipartCase{"empty_boundary_parameter", "multipart/form-data; boundary=\"\"", multipartValue("v"), {}},
        MultipartCase{"missing_final_boundary", MultipartType, ValuePart, {}},
        MultipartCase{"missing_first_boundary",
                      MultipartType,
                      "Content-Disposition: form-data; name=\"patch-preference\"\r\n\r\nvalue\r\n--XyZ--",
                      {}},
        // No line may start with the delimiter unless it is one.
        MultipartCase{"delimiter_prefix_inside_content",
                      MultipartType,
                      ValuePart.substr(0, ValuePart.size() - 2) + "\r\n--XyZed\r\n--XyZ--",
                      {}},
        MultipartCase{"text_after_delimiter", MultipartType, ValuePart + "--XyZ-\r\n", {}},
        MultipartCase{"header_line_without_colon",
                      MultipartType,
                      "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n" + ValuePart + "--XyZ--",
                      {}},
        MultipartCase{"header_block_too_large",
                      MultipartType,
                      "--XyZ\r\nX-Pad: " + std::string(11 << 10, 'p') + "\r\n\r\nx\r\n" + ValuePart + "--XyZ--",
                      {}}),
    [](const testing::TestParamInfo<MultipartCase>& test) { return std::string(test.param.label); });

std::string namedPart(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
         "\r\n";
}

std::string bodyWithParts(std::size_t parts) {
  std::string body;
  for (std::size_t i = 1; i < parts; ++i) body += namedPart("f" + std::to_string(i), "x");
  return body + namedPart(kField, "last") + "--XyZ--\r\n";
}

TEST(form, multipart_part_count_is_limited) {
  EXPECT_EQ(readBody(MultipartType, bodyWithParts(web::kMaxMultipartParts)).Values(), Values{"last"});
  EXPECT_TRUE(readBody(MultipartType, bodyWithParts(web::kMaxMultipartParts + 1)).Values().empty());
}

TEST(form, multipart_values_share_one_memory_budget) {
  // Another field's value counts against the budget though it is not kept.
  auto withOtherValueOf = [](std::size_t size) {
    return namedPart("other", std::string(size, 'o')) + namedPart(kField, "v") + "--XyZ--";
  };
  EXPECT_EQ(readBody(MultipartType, withOtherValueOf(41 << 20)).Values(), Values{"v"});
  EXPECT_TRUE(readBody(MultipartType, withOtherValueOf(42 << 20)).Values().empty());
}

TEST(form, multipart_chunk_boundaries_do_not_matter) {
  const std::string body =
      "pre\r\n--XyZ\r\nContent-Disposition: form-data; name=\"patch-preference\"; filename=\"f\"\r\n\r\n"
      "x\r\n-XyZ\n-\r\r\n--XyZ  \r\n"
      "Content-Disposition: form-data;\r\n name=\"patch-preference\"\r\n\r\nLundi\r\n\r\r\n"
      "--XyZ\nContent-Disposition: form-data; name=\"patch-preference\"\n\n\n--XyZ--\r\nepilogue";
  const Values want = {"Lundi\r\n\r", ""};
  ASSERT_EQ(readBody(MultipartType, body).Values(), want);
  EXPECT_EQ(readBody(MultipartType, body, 1).Values(), want);
  for (std::size_t split = 1; split < body.size(); ++split) {
    FormBodyReader reader(MultipartType, kField);
    reader.Feed(std::string_view(body).substr(0, split));
    reader.Feed(std::string_view(body).substr(split));
    reader.Finish();
    EXPECT_EQ(reader.Values(), want) << "split at " << split;
  }

  // The same body with a broken delimiter line is dropped wherever it is cut.
  std::string broken = body;
  broken.replace(broken.find("--XyZ  \r\n"), 9, "--XyZ  x\r\n");
  EXPECT_TRUE(readBody(MultipartType, broken, 1).Values().empty());
}

std::size_t heapInUse() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(form, multipart_file_part_is_not_kept_in_memory) {
  if (heapInUse() == 0) GTEST_SKIP() << "the allocator does not report its use";
  FormBodyReader reader(MultipartType, kField);
  const std::string chunk(kChunkSize, 'f');
  const std::size_t before = heapInUse();
  std::size_t peak = before;
  reader.Feed("--XyZ\r\nContent-Disposition: form-data; name=\"patch-preference\"; filename=\"big.bin\"\r\n\r\n");
  for (std::size_t fed = 0; fed < (50 << 20); fed += chunk.size()) {
    reader.Feed(chunk);
    peak = std::max(peak, heapInUse());
  }
  reader.Feed("\r\n" + namedPart(kField, "after") + "--XyZ--\r\n");
  reader.Finish();
  EXPECT_EQ(reader.Values(), Values{"after"});
  EXPECT_LT(peak - before, std::size_t{1} << 20) << "peak heap growth while reading a 50 MiB file part";
}

}  // namespace
}  // namespace pw::page
