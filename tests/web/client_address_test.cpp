#include "web/client_address.hpp"

#include <gtest/gtest.h>

namespace pw::web {
namespace {

TEST(client_address, trusted_proxies_refuse_what_is_no_range) {
  for (const char* setting : {"10.0.0.1,nonsense", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0/8"}) {
    auto parsed = TrustedProxies::Parse(setting);
    ASSERT_FALSE(parsed) << setting;
    EXPECT_NE(parsed.error().text.find('\''), std::string::npos) << parsed.error().text;
  }
  auto empty = TrustedProxies::Parse(" , ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());
}

TEST(client_address, trusted_proxies_match_addresses_and_ranges) {
  auto proxies = TrustedProxies::Parse(" 127.0.0.1 , 10.1.0.0/16,fd00::/8, 192.0.2.128/25");
  ASSERT_TRUE(proxies);
  struct Case {
    const char* address;
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},    {"::ffff:127.0.0.1", true},  // an IPv4 client on the dual-stack socket
      {"127.0.0.2", false},   {"10.1.255.3", true},       {"10.2.0.1", false},
      {"fd12::1", true},      {"fe80::1", false},         {"192.0.2.200", true},
      {"192.0.2.127", false}, {"not an address", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(proxies->Contains(c.address), c.trusted) << c.address;
}

TEST(client_address, is_the_right_most_untrusted_forwarded_address_behind_a_trusted_proxy) {
  auto proxies = TrustedProxies::Parse("127.0.0.1,10.0.0.0/8");
  ASSERT_TRUE(proxies);
  using List = std::vector<std::string_view>;
  struct Case {
    const char* name;
    const char* peer;
    List forwardedFor;
    const char* client;
  };
  const Case cases[] = {
      {"no_header", "127.0.0.1", {}, "127.0.0.1"},
      {"mapped_peer_written_as_ipv4", "::ffff:192.0.2.9", {}, "192.0.2.9"},
      {"untrusted_peer_forges_the_header", "192.0.2.9", {"203.0.113.5"}, "192.0.2.9"},
      {"one_proxy", "127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      // The left-most entries came from the client and prove nothing.
      {"client_prepends_a_forgery", "127.0.0.1", {"198.51.100.1, 203.0.113.5"}, "203.0.113.5"},
      {"two_proxies", "127.0.0.1", {"198.51.100.1, 203.0.113.5, 10.0.0.7"}, "203.0.113.5"},
      {"several_headers_read_as_one_list", "127.0.0.1", {"198.51.100.1", "203.0.113.5,10.0.0.7"}, "203.0.113.5"},
      {"only_proxies", "127.0.0.1", {"10.0.0.9, 10.0.0.7"}, "10.0.0.9"},
      {"garbage_stops_at_the_last_proxy", "127.0.0.1", {"203.0.113.5, junk, 10.0.0.7"}, "10.0.0.7"},
      {"port_and_brackets_dropped", "127.0.0.1", {"[2001:db8::1]:4711"}, "2001:db8::1"},
      {"ipv4_with_port", "127.0.0.1", {"203.0.113.5:4711"}, "203.0.113.5"},
      {"empty_entries_skipped", "127.0.0.1", {"203.0.113.5,, "}, "203.0.113.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientAddress(c.peer, c.forwardedFor, *proxies), c.client) << c.name;
  EXPECT_EQ(ClientAddress("127.0.0.1", {"203.0.113.5"}, TrustedProxies()), "127.0.0.1");
}

}  // namespace
}  // namespace pw::web
