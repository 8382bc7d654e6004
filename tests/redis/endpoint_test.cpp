#include "redis/endpoint.hpp"

#include <gtest/gtest.h>

namespace pw::redis {
namespace {

TEST(redis_url, refused_forms_say_why_and_never_hold_the_text) {
  struct Case {
    const char* url;
    const char* why;
  } cases[] = {
      {"", "is no URL"},
      {"127.0.0.1:6379", "is no URL"},                                    // no scheme
      {"rediss://:pw@127.0.0.1:6379/0", "does not begin with redis://"},  // TLS is not driven
      {"http://127.0.0.1:6379", "does not begin with redis://"},
      {"redis://", "names no host"},
      {"redis://:pw@:6379/0", "names no host"},
      {"redis://127.0.0.1:0", "has a port that is not from 1 to 65535"},
      {"redis://127.0.0.1:65536", "has a port that is not from 1 to 65535"},
      {"redis://127.0.0.1:6379/x", "has a database that is not a number"},
      {"redis://127.0.0.1:6379/1/2", "has a database that is not a number"},
      {"redis://127.0.0.1:6379/0?password=pw", "has a query or a fragment"},
  };
  for (const auto& c : cases) {
    Result<Endpoint> parsed = ParseURL(c.url);
    ASSERT_FALSE(parsed) << c.url;
    EXPECT_EQ(parsed.error().text, c.why) << c.url;
  }
}

TEST(redis_url, host_port_credentials_and_database) {
  struct Case {
    const char* url;
    Endpoint expected;
  } cases[] = {
      {"redis://127.0.0.1", {"127.0.0.1", 6379, "", "", 0}},
      {"redis://redis.internal:6380/", {"redis.internal", 6380, "", "", 0}},
      {"redis://:s3cret@10.0.0.5:6379/2", {"10.0.0.5", 6379, "", "s3cret", 2}},                    // the password alone
      {"redis://patchwindow:s3cret@redis:6379/15", {"redis", 6379, "patchwindow", "s3cret", 15}},  // an ACL user
      {"redis://:p%40ss%3Aw%2Fd@[::1]:7000/1", {"::1", 7000, "", "p@ss:w/d", 1}},                  // escapes are undone
      {"redis://someone@127.0.0.1:6379/0", {"127.0.0.1", 6379, "someone", "", 0}},  // its password elsewhere
      {"REDIS://Example.COM:6379", {"Example.COM", 6379, "", "", 0}},               // a scheme in capitals
  };
  for (const auto& c : cases) {
    Result<Endpoint> parsed = ParseURL(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().text;
    EXPECT_EQ(parsed->host, c.expected.host) << c.url;
    EXPECT_EQ(parsed->port, c.expected.port) << c.url;
    EXPECT_EQ(parsed->user, c.expected.user) << c.url;
    EXPECT_EQ(parsed->password, c.expected.password) << c.url;
    EXPECT_EQ(parsed->db, c.expected.db) << c.url;
  }
}

TEST(redis_url, the_shown_form_has_no_credentials) {
  EXPECT_EQ(ParseURL("redis://user:s3cret@10.0.0.5:6380/4")->Shown(), "10.0.0.5:6380/4");
  EXPECT_EQ(ParseURL("redis://:s3cret@[::1]/1")->Shown(), "[::1]:6379/1");
}

}  // namespace
}  // namespace pw::redis
