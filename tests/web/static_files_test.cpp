#include "web/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

#include "web/static_tree_fixture.hpp"

namespace pw::web {
namespace {

using namespace test;

const std::string kDocsListing =
    "<!doctype html>\n<html lang=\"fr\">\n<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<title>Fichiers</title>\n<pre>\n"
    "<a href=\"a.css\">a.css</a>\n"
    "<a href=\"b%20c.txt\">b c.txt</a>\n"
    "<a href=\"./c:d.txt\">c:d.txt</a>\n"
    "<a href=\"it%27s.txt\">it&#39;s.txt</a>\n"
    "<a href=\"sub/\">sub/</a>\n"
    "<a href=\"x%3Cy%26z%22.txt\">x&lt;y&amp;z&#34;.txt</a>\n"
    "</pre>\n";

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
     {{"Cache-Control", kFileCaching}, {"Accept-Ranges", "bytes"}, {"Content-Type", kText}, {"Content-Length", "4"}},
     "old\n"},
    {"listing_in_name_order",
     "/docs/",
     "",
     200,
     {{"Last-Modified", kModifiedText},
      {"Content-Type", kHtml},
      {"Content-Length", std::to_string(kDocsListing.size())}},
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
                         [](const testing::TestParamInfo<PathCase>& test) { return std::string(test.param.name); });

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

}  // namespace
}  // namespace pw::web
