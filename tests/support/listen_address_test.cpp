#include "support/listen_address.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace pw::net {
namespace {

TEST(listen_address, ports_are_decimal_from_1_to_65535) {
  struct Case {
    const char* text;
    std::optional<unsigned short> want;
  } cases[] = {
      {"1", 1},
      {"3000", 3000},
      {"65535", 65535},
      {"03000", 3000},  // a leading zero is still the number
      {"", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"100000", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"0x50", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePort(c.text), c.want) << c.text;
}

TEST(listen_address, address_literals_are_ipv4_dotted_quads_or_ipv6) {
  for (const char* good : {"127.0.0.1", "0.0.0.0", "::1", "::", "fe80::1", "::ffff:10.0.0.1", "2001:db8::2"}) {
    EXPECT_TRUE(IsAddressLiteral(good)) << good;
  }
  for (const char* bad :
       {"", "localhost", "127.1", "256.0.0.1", "1.2.3.4.5", "[::1]", "::1%lo", " ::1", "127.0.0.1:80", "1::2::3"}) {
    EXPECT_FALSE(IsAddressLiteral(bad)) << bad;
  }
}

TEST(listen_address, address_and_port_with_brackets_for_ipv6) {
  auto v4 = ParseListenAddress("127.0.0.1:9464");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address, "127.0.0.1");
  EXPECT_EQ(v4->port, 9464);
  auto v6 = ParseListenAddress("[::1]:9464");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, "::1");
  EXPECT_EQ(v6->port, 9464);
  for (const char* bad : {"", ":9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "::1:9464", "[::1]", "[::1]9464",
                          "[127.0.0.1]:9464", "localhost:9464", "[::1:9464", "127.0.0.1:9464:1"}) {
    EXPECT_FALSE(ParseListenAddress(bad)) << bad;
  }
}

TEST(listen_address, shown_as_the_log_names_it) {
  EXPECT_EQ(ShowListenAddress("", 3000), ":3000");
  EXPECT_EQ(ShowListenAddress("127.0.0.1", 3000), "127.0.0.1:3000");
  EXPECT_EQ(ShowListenAddress("::1", 9464), "[::1]:9464");
}

}  // namespace
}  // namespace pw::net
