#include "web/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pw::web {
namespace {

namespace http = boost::beast::http;

TEST(request_head, refuses_what_a_proxy_could_read_otherwise) {
  struct Case {
    const char* name;
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
    bool served;
  } cases[] = {
      {"HTTP/1.1 without Host", 11, {{"Accept", "*/*"}}, false},
      {"two Hosts", 11, {{"Host", "a"}, {"Host", "b"}}, false},
      {"two Hosts in HTTP/1.0", 10, {{"Host", "a"}, {"host", "a"}}, false},
      {"a coding before chunked", 11, {{"Host", "a"}, {"Transfer-Encoding", "identity, chunked"}}, false},
      {"chunked twice in one field", 11, {{"Host", "a"}, {"Transfer-Encoding", "chunked, chunked"}}, false},
      {"gzip then chunked", 11, {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}, false},
      {"another coding alone", 11, {{"Host", "a"}, {"Transfer-Encoding", "gzip"}}, false},
      {"codings in two fields",
       11,
       {{"Host", "a"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       false},
      {"chunked in HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, false},
      {"HTTP/1.1 with one Host", 11, {{"Host", "a"}}, true},
      {"HTTP/1.0 without Host", 10, {}, true},
      {"chunked alone, in any case", 11, {{"host", "a"}, {"Transfer-Encoding", "Chunked"}}, true},
      {"an empty Host", 11, {{"Host", ""}}, true},
  };
  for (const Case& c : cases) {
    http::request_header<> head;
    head.version(c.version);
    for (const auto& [name, value] : c.fields) head.insert(name, value);
    EXPECT_EQ(StrictHead(head), c.served) << c.name;
  }
}

TEST(request_head, a_folded_line_is_found_in_the_bytes_read) {
  EXPECT_TRUE(Folded("GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n"));
  EXPECT_TRUE(Folded("GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\tc\r\n\r\n"));
  EXPECT_FALSE(Folded("GET / HTTP/1.1\r\nHost: a\r\nX-A: b c\t d\r\n\r\n"));  // blanks inside a line
  EXPECT_FALSE(Folded("GET / HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace pw::web
