#include "support/url_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
      // The host is read as libcurl reads it to connect: a name that starts like an address is
      // looked up, and the other spellings of an address are that address.
      {"http://127.0.0.1.nip.io/", false},
      {"http://127.0.0.1%2e.nip.io/", false},
      {"http://localhost./", false},
      {"http://0x7f.1/", true},
      {"http://2130706433/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SecureOrLoopback(c.url), c.secure) << c.url;
}

// What a log line or an instance URL names is the host that libcurl connects to, and the port
// the URL names: a name that starts like an address is not cut to that address.
TEST(url_text, scheme_host_port_names_the_url_as_connected) {
  struct Case {
    const char* url;
    std::optional<std::string> shown;
  } cases[] = {
      {"http://127.0.0.1.nip.io:8081/services/Soap/u/64.0/00D", "http://127.0.0.1.nip.io:8081"},
      {"HTTPS://Acme.my.salesforce.com/x?y#z", "https://Acme.my.salesforce.com"},
      {"https://user:secret@acme.example:8443/", "https://acme.example:8443"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"", std::nullopt},
      {"/relative/path", std::nullopt},
      {"http://bad host/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SchemeHostPort(c.url), c.shown) << c.url;
}

TEST(url_text, same_origin_is_scheme_host_and_port_as_connected) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://acme.my.salesforce.com/x", "HTTPS://ACME.my.salesforce.com:443/y?z", true},
      {"http://127.0.0.1:8080/a", "http://127.1:8080/b", true},
      {"http://127.0.0.1/a", "http://127.0.0.1:80/b", true},
      {"https://acme.my.salesforce.com/x", "http://acme.my.salesforce.com/x", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"http://127.0.0.1/a", "http://127.0.0.1.nip.io/a", false},
      {"http://h/a", "not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace pw::url
