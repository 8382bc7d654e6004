#include "support/url_text.hpp"

#include <gtest/gtest.h>

namespace pw::url {
namespace {

TEST(url_text, only_https_or_loopback_http_is_secure) {
  struct Case {
    const char* url;
    bool secure;
  } cases[] = {
      {"https://login.salesforce.com", true},
      {"HTTPS://Acme.my.salesforce.com:443/x", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.255.0.1", true},
      {"http://LocalHost:9/x", true},
      {"http://[::1]:9", true},
      {"http://login.salesforce.com", false},
      {"http://localhost.example.com", false},
      {"http://10.0.0.1", false},
      {"http://[::2]", false},
      {"ftp://127.0.0.1", false},
      {"//127.0.0.1/x", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SecureOrLoopback(c.url), c.secure) << c.url;
}

}  // namespace
}  // namespace pw::url
