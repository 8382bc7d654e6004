#include "web/client_connections.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pw::web {
namespace {

TEST(client_connections, a_client_holds_its_share_and_others_keep_theirs) {
  ClientConnections table(2);
  std::vector<ClientConnections::Slot> held;
  for (int i = 0; i < 2; ++i) {
    auto slot = table.Take("192.0.2.1");
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(table.Take("192.0.2.1"));
  auto other = table.Take("2001:db8::/64");
  EXPECT_TRUE(other);
  EXPECT_EQ(table.Clients(), 2u);
  held.pop_back();  // a connection that ends gives its place back
  EXPECT_TRUE(table.Take("192.0.2.1"));
}

TEST(client_connections, an_entry_lasts_as_long_as_its_clients_connections) {
  ClientConnections table(3);
  {
    auto first = table.Take("192.0.2.1");
    ASSERT_TRUE(first);
    ClientConnections::Slot moved = std::move(*first);  // the moved-from slot gives nothing back
    first.reset();
    EXPECT_EQ(table.Clients(), 1u);
    ClientConnections::Slot empty;
    empty = std::move(moved);
    EXPECT_EQ(table.Clients(), 1u);
  }
  EXPECT_EQ(table.Clients(), 0u);
  EXPECT_FALSE(ClientConnections(0).Take("192.0.2.1"));  // a share of none leaves no entry behind
}

// Connections are taken on the accepting thread and given back on any I/O thread.
TEST(client_connections, counts_stay_right_across_threads) {
  ClientConnections table(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 10000; ++i) {
        auto slot = table.Take("client-" + std::to_string((t + i) % 3));
        EXPECT_TRUE(slot);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(table.Clients(), 0u);
}

}  // namespace
}  // namespace pw::web
