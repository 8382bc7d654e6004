#include "web/client_key.hpp"

#include <gtest/gtest.h>

namespace pw::web {
namespace {

TEST(client_key, ipv4_alone_ipv6_by_its_64_and_mapped_forms_as_ipv4) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // a dual-stack socket's IPv4 client
      {"::FFFF:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:201", "192.0.2.1"},  // the same, written in hexadecimal
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},  // the next /64 is another client
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"not-an-address", "not-an-address"},  // text that is no address is its own key
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace pw::web
