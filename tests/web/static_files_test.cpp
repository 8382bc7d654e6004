#include "web/static_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pw::web {
namespace {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::time_t kModified = 1699260577;
constexpr const char* kModifiedText = "Mon, 06 Nov 2023 08:49:37 GMT";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

// The bytes a server would send for the reply: body, then each segment read from the file, then the trailer.
std::string bodyOf(const StaticReply& reply) {
  std::string out = reply.body;
  for (const StaticReply::Segment& segment : reply.segments) {
    out += segment.prefix;
    std::string bytes(segment.length, '\0');
    const ssize_t got = ::pread(reply.file.Get(), bytes.data(), bytes.size(), static_cast<off_t>(segment.offset));
    EXPECT_EQ(got, static_cast<ssize_t>(bytes.size())) << "segment at " << segment.offset;
    out += bytes;
  }
  return out + reply.trailer;
}

std::string headerOf(const StaticReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return {};
}

Headers errorHeaders(std::size_t length) {
  return {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}, {"Content-Length", std::to_string(length)}};
}

Headers fileHeaders(const char* type, std::size_t length) {
  return {{"Last-Modified", kModifiedText},
          {"Accept-Ranges", "bytes"},
          {"Content-Type", type},
          {"Content-Length", std::to_string(length)}};
}

Headers redirectHeaders(const char* location) { return {{"Location", location}, {"Content-Length", "0"}}; }

const std::string kDocsListing =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
    "<a href=\"a.css\">a.css</a>\n"
    "<a href=\"b%20c.txt\">b c.txt</a>\n"
    "<a href=\"./c:d.txt\">c:d.txt</a>\n"
    "<a href=\"it%27s.txt\">it&#39;s.txt</a>\n"
    "<a href=\"sub/\">sub/</a>\n"
    "<a href=\"x%3Cy%26z%22.txt\">x&lt;y&amp;z&#34;.txt</a>\n"
    "</pre>\n";

// A tree with a public root and, beside it, files the root must never reach.
class static_files : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "static_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "public";
    write(base_ / "outside.txt", "secret\n");
    std::filesystem::create_directories(base_ / "outside-dir");
    write(base_ / "outside-dir" / "x.txt", "secret\n");

    std::filesystem::create_directories(root_ / "docs" / "sub");
    std::filesystem::create_directories(root_ / "site");
    std::filesystem::create_directories(root_ / "odd name");
    write(root_ / "hello.txt", "hello, world\n");
    write(root_ / "digits.txt", "0123456789");
    write(root_ / "empty.txt", "");
    write(root_ / "page", "<!DOCTYPE html><title>x</title>");
    write(root_ / "blob", "\x01\x02\x03 binary"s);
    write(root_ / "picture", "GIF89a\x01\x00\x01\x00"s);
    write(root_ / "LOGO.PNG", "not really a picture");
    write(root_ / "app.Mjs", "export {};");
    write(root_ / "epoch.txt", "old\n");
    write(root_ / "locked.txt", "locked\n");
    write(root_ / "site" / "index.html", "<p>site</p>");
    for (const char* name : {"a.css", "b c.txt", "c:d.txt", "it's.txt", "x<y&z\".txt"}) write(root_ / "docs" / name, "");
    // Hidden: never listed, never served.
    for (const char* name : {".env", "a.css~", "a.css.bak", ".a.css.swp", "a.css.orig"}) {
      write(root_ / "docs" / name, "x");
    }
    std::filesystem::create_directories(root_ / ".git");
    write(root_ / ".git" / "config", "x");
    write(root_ / ".env", "SECRET=1\n");
    std::filesystem::create_symlink(".env", root_ / "settings.txt");
    std::filesystem::create_symlink("hello.txt", root_ / "alias.txt");
    std::filesystem::create_symlink("../outside.txt", root_ / "escape.txt");
    std::filesystem::create_symlink(base_ / "outside-dir", root_ / "escape-dir");
    std::filesystem::create_symlink("loop", root_ / "loop");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((root_ / "locked.txt").c_str(), 0), 0);

    for (const char* name : {"hello.txt", "empty.txt", "page", "blob", "picture", "LOGO.PNG", "app.Mjs", "locked.txt",
                             "site/index.html", "docs", "site", "."}) {
      setModified(root_ / name, kModified, 0);
    }
    setModified(root_ / "digits.txt", kModified, 500'000'000);  // half a second past: dates count whole seconds
    setModified(root_ / "epoch.txt", 0, 0);
  }

  void TearDown() override { std::filesystem::remove_all(base_); }

  static void write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  static void setModified(const std::filesystem::path& path, std::time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  StaticReply serve(const StaticRequest& request) const { return ServeStatic(root_.string(), request); }

  StaticReply get(std::string_view path) const { return serve({.method = "GET", .path = path}); }

  std::filesystem::path base_;
  std::filesystem::path root_;
};

struct PathCase {
  const char* name;
  std::string path;
  const char* query;
  unsigned status;
  Headers headers;
  std::string body;
};

void PrintTo(const PathCase& row, std::ostream* out) { *out << row.name; }

const PathCase kPathCases[] = {
    {"file_typed_by_extension", "/hello.txt", "", 200, fileHeaders(kText, 13), "hello, world\n"},
    {"extension_in_upper_case", "/LOGO.PNG", "", 200, fileHeaders("image/png", 20), "not really a picture"},
    {"module_script", "/app.Mjs", "", 200, fileHeaders("text/javascript; charset=utf-8", 10), "export {};"},
    {"html_sniffed", "/page", "", 200, fileHeaders(kHtml, 31), "<!DOCTYPE html><title>x</title>"},
    {"gif_sniffed", "/picture", "", 200, fileHeaders("image/gif", 10), "GIF89a\x01\x00\x01\x00"s},
    {"binary_sniffed", "/blob", "", 200, fileHeaders("application/octet-stream", 10), "\x01\x02\x03 binary"},
    {"link_inside_the_root", "/alias.txt", "", 200, fileHeaders(kText, 13), "hello, world\n"},
    // Stamped with the epoch: no modification time is claimed.
    {"epoch_file",
     "/epoch.txt",
     "",
     200,
     {{"Accept-Ranges", "bytes"}, {"Content-Type", kText}, {"Content-Length", "4"}},
     "old\n"},
    {"listing_in_name_order",
     "/docs/",
     "",
     200,
     {{"Last-Modified", kModifiedText}, {"Content-Type", kHtml}, {"Content-Length", std::to_string(kDocsListing.size())}},
     kDocsListing},
    {"directory_index", "/site/", "", 200, fileHeaders(kHtml, 11), "<p>site</p>"},
    {"index_named_redirects", "/site/index.html", "", 301, redirectHeaders("./"), ""},
    {"index_named_keeps_query", "/index.html", "a=1", 301, redirectHeaders("./?a=1"), ""},
    {"directory_without_slash", "/docs", "", 301, redirectHeaders("docs/"), ""},
    {"directory_without_slash_keeps_query", "/docs/sub", "x=%20&y", 301, redirectHeaders("sub/?x=%20&y"), ""},
    {"directory_name_escaped_in_redirect", "/odd name", "", 301, redirectHeaders("odd%20name/"), ""},
    {"file_with_slash", "/hello.txt/", "", 301, redirectHeaders("../hello.txt"), ""},
    {"file_with_slash_keeps_query", "/site/index.html/", "v=2", 301, redirectHeaders("../index.html?v=2"), ""},
    {"missing", "/missing.txt", "", 404, errorHeaders(19), "404 page not found\n"},
    {"below_a_file", "/hello.txt/more", "", 404, errorHeaders(19), "404 page not found\n"},
    {"link_loop", "/loop", "", 500, errorHeaders(26), "500 Internal Server Error\n"},
    {"fifo", "/fifo", "", 403, errorHeaders(14), "403 Forbidden\n"},
    {"link_to_file_outside", "/escape.txt", "", 404, errorHeaders(19), "404 page not found\n"},
    {"link_to_directory_outside", "/escape-dir/", "", 404, errorHeaders(19), "404 page not found\n"},
    {"through_link_to_outside", "/escape-dir/x.txt", "", 404, errorHeaders(19), "404 page not found\n"},
    {"dot_dot_segment", "/../outside.txt", "", 404, errorHeaders(19), "404 page not found\n"},
    {"dot_dot_deeper", "/docs/../../outside.txt", "", 404, errorHeaders(19), "404 page not found\n"},
    // Left encoded, the name is a literal file name that does not exist.
    {"encoded_dot_dot", "/..%2foutside.txt", "", 404, errorHeaders(19), "404 page not found\n"},
    {"encoded_dot_dot_upper", "/..%2F..%2Foutside.txt", "", 404, errorHeaders(19), "404 page not found\n"},
    {"nul_byte", "/hello.txt\0.png"s, "", 404, errorHeaders(19), "404 page not found\n"},
    {"dotfile", "/.env", "", 404, errorHeaders(19), "404 page not found\n"},
    {"dotfile_below", "/docs/.env", "", 404, errorHeaders(19), "404 page not found\n"},
    {"file_in_dot_directory", "/.git/config", "", 404, errorHeaders(19), "404 page not found\n"},
    {"dot_directory_listing", "/.git/", "", 404, errorHeaders(19), "404 page not found\n"},
    {"editor_backup", "/docs/a.css~", "", 404, errorHeaders(19), "404 page not found\n"},
    {"bak_file", "/docs/a.css.bak", "", 404, errorHeaders(19), "404 page not found\n"},
    {"swap_file", "/docs/.a.css.swp", "", 404, errorHeaders(19), "404 page not found\n"},
    {"orig_file", "/docs/a.css.orig", "", 404, errorHeaders(19), "404 page not found\n"},
    {"plain_link_to_dotfile", "/settings.txt", "", 404, errorHeaders(19), "404 page not found\n"},
};

class static_files_paths : public static_files, public testing::WithParamInterface<PathCase> {};

TEST_P(static_files_paths, answer_with_status_headers_and_body) {
  const PathCase& row = GetParam();
  const StaticReply reply = serve({.method = "GET", .path = row.path, .rawQuery = row.query});
  EXPECT_EQ(reply.status, row.status);
  EXPECT_EQ(reply.headers, row.headers);
  EXPECT_EQ(bodyOf(reply), row.body);
}

INSTANTIATE_TEST_SUITE_P(table, static_files_paths, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(static_files, root_path_lists_the_root_directory) {
  const StaticReply reply = get("/");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(headerOf(reply, "Content-Type"), kHtml);
  const std::string body = bodyOf(reply);
  EXPECT_NE(body.find("<a href=\"docs/\">docs/</a>\n<a href=\"empty.txt\">empty.txt</a>\n"), std::string::npos) << body;
  // A link is listed as what it is, not as what it points to.
  EXPECT_NE(body.find("<a href=\"escape-dir\">escape-dir</a>\n"), std::string::npos) << body;
  EXPECT_EQ(body.find(".env"), std::string::npos) << body;
  EXPECT_EQ(body.find(".git"), std::string::npos) << body;
}

TEST_F(static_files, missing_root_answers_not_found) {
  const StaticReply reply = ServeStatic((base_ / "no-such-root").string(), {.method = "GET", .path = "/hello.txt"});
  EXPECT_EQ(reply.status, 404u);
}

TEST_F(static_files, unreadable_file_is_forbidden) {
  // Root reads anything while it holds the override capabilities; capabilities belong to a
  // thread, so one thread gives them up and asks as an ordinary owner would.
  StaticReply reply;
  bool readable = true;
  std::thread worker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[capability / 32].effective &= ~(1u << (capability % 32));
      }
      ::syscall(SYS_capset, &header, data);
    }
    const int fd = ::open((root_ / "locked.txt").c_str(), O_RDONLY);
    readable = fd >= 0;
    if (fd >= 0) ::close(fd);
    reply = get("/locked.txt");
  });
  worker.join();
  if (readable) GTEST_SKIP() << "this process reads files without read permission";
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.headers, errorHeaders(14));
  EXPECT_EQ(reply.body, "403 Forbidden\n");
}

TEST_F(static_files, head_carries_the_headers_of_get) {
  for (const char* path : {"/hello.txt", "/docs/", "/docs", "/missing.txt"}) {
    const StaticReply forGet = get(path);
    const StaticReply forHead = serve({.method = "HEAD", .path = path});
    EXPECT_EQ(forHead.status, forGet.status) << path;
    EXPECT_EQ(forHead.headers, forGet.headers) << path;
  }
}

TEST_F(static_files, file_reply_describes_the_file_instead_of_holding_it) {
  const StaticReply reply = get("/hello.txt");
  EXPECT_TRUE(reply.body.empty());
  ASSERT_EQ(reply.segments.size(), 1u);
  EXPECT_EQ(reply.segments[0].prefix, "");
  EXPECT_EQ(reply.segments[0].offset, 0u);
  EXPECT_EQ(reply.segments[0].length, 13u);
  EXPECT_TRUE(reply.file.Valid());
  EXPECT_EQ(reply.BodyLength(), 13u);
}

// ---- Conditional requests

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
    {"modified_since_later", "GET", "/digits.txt", &StaticRequest::ifModifiedSince, "Mon, 06 Nov 2023 08:49:38 GMT", 304},
    {"modified_since_earlier", "GET", "/digits.txt", &StaticRequest::ifModifiedSince, "Mon, 06 Nov 2023 08:49:36 GMT",
     200},
    {"modified_since_two_digit_year", "GET", "/digits.txt", &StaticRequest::ifModifiedSince, "Monday, 06-Nov-23 08:49:37 GMT",
     304},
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
                         [](const testing::TestParamInfo<ConditionCase>& info) { return std::string(info.param.name); });

TEST_F(static_files, none_match_decides_before_modified_since) {
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt", .ifModifiedSince = kModifiedText,
                                   .ifNoneMatch = "\"other\""});
  EXPECT_EQ(reply.status, 200u);
}

TEST_F(static_files, if_match_decides_before_unmodified_since) {
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt",
                                   .ifUnmodifiedSince = "Mon, 06 Nov 2023 08:49:36 GMT", .ifMatch = "*"});
  EXPECT_EQ(reply.status, 200u);
}

TEST_F(static_files, not_modified_carries_only_the_modification_time) {
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt", .ifModifiedSince = kModifiedText});
  ASSERT_EQ(reply.status, 304u);
  EXPECT_EQ(reply.headers, (Headers{{"Last-Modified", kModifiedText}}));
  EXPECT_EQ(reply.BodyLength(), 0u);
}

TEST_F(static_files, precondition_failed_has_an_empty_body) {
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt", .ifMatch = "\"abc\""});
  ASSERT_EQ(reply.status, 412u);
  EXPECT_EQ(reply.headers, (Headers{{"Last-Modified", kModifiedText}, {"Content-Length", "0"}}));
  EXPECT_EQ(reply.BodyLength(), 0u);
}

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
                         [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST_F(static_files, single_range_keeps_the_file_type) {
  const StaticReply reply = serve({.method = "GET", .path = "/digits.txt", .range = "bytes=0-3"});
  EXPECT_EQ(reply.headers, (Headers{{"Last-Modified", kModifiedText},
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

TEST(unique_fd, closes_what_it_owns_once) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.Valid());  // NOLINT: checking the moved-from state is the point
    EXPECT_EQ(second.Get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.Get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace pw::web
