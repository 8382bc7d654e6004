#include "web/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <utility>
#include <vector>

namespace pw::web {
namespace {

using tcp = boost::asio::ip::tcp;

// Sockets named as a socket unit names them; any open descriptor stands for one here.
std::vector<service_manager::PassedSocket> passed(const std::vector<std::string>& names) {
  std::vector<service_manager::PassedSocket> sockets;
  for (const std::string& name : names) sockets.push_back({UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), name});
  return sockets;
}

TEST(listener, passed_sockets_that_do_not_fit_are_refused_with_the_reason) {
  struct Row {
    std::vector<std::string> names;
    bool metricsWanted;
    const char* error;
  };
  const std::vector<Row> rows = {
      {{"web"}, true, "is named \"web\": its unit names it http for the customers or metrics"},
      {{"http", "metrics"}, false, "a socket named \"metrics\" comes from systemd, but METRICS_ADDRESS is not set"},
      {{"metrics"}, true, "the sockets from systemd hold none for the customers"},
      // Which of two unnamed sockets is the customers' cannot be told.
      {{"unknown", "unknown"}, true, "is named \"unknown\""},
      // The unit's own name, which systemd gives when FileDescriptorName= is missing.
      {{"patchwindow.socket"}, true, "is named \"patchwindow.socket\""},
  };
  for (const Row& row : rows) {
    Result<PassedListeners> sorted = SortPassedSockets(passed(row.names), row.metricsWanted);
    ASSERT_FALSE(sorted) << row.error;
    EXPECT_NE(sorted.error().text.find(row.error), std::string::npos) << sorted.error().text;
  }
}

TEST(listener, passed_sockets_go_to_their_listeners_in_order) {
  struct Row {
    std::vector<std::string> names;
    std::vector<std::size_t> http;  // indexes into names
    std::vector<std::size_t> metrics;
  };
  const std::vector<Row> rows = {
      {{}, {}, {}},
      {{"http"}, {0}, {}},
      {{"unknown"}, {0}, {}},  // a launcher run by hand names nothing
      {{"metrics", "http"}, {1}, {0}},
      {{"http", "metrics", "http"}, {0, 2}, {1}},  // IPv4 and IPv6 apart, say
  };
  for (const Row& row : rows) {
    std::vector<service_manager::PassedSocket> sockets = passed(row.names);
    std::vector<int> fds;
    for (const auto& socket : sockets) fds.push_back(socket.fd.Get());
    Result<PassedListeners> sorted = SortPassedSockets(std::move(sockets), true);
    ASSERT_TRUE(sorted) << sorted.error().text;
    auto expected = [&fds](const std::vector<std::size_t>& indexes) {
      std::vector<int> wanted;
      for (std::size_t i : indexes) wanted.push_back(fds[i]);
      return wanted;
    };
    auto numbers = [](const std::vector<UniqueFd>& owned) {
      std::vector<int> held;
      for (const UniqueFd& fd : owned) held.push_back(fd.Get());
      return held;
    };
    EXPECT_EQ(numbers(sorted->http), expected(row.http));
    EXPECT_EQ(numbers(sorted->metrics), expected(row.metrics));
  }
}

// The passed socket's other descriptor stands for the one systemd keeps: once this process's
// is closed, connections still wait in the queue for the next process.
TEST(listener, an_adopted_socket_closed_at_a_stop_goes_on_listening_for_the_next_process) {
  boost::asio::io_context context;
  tcp::acceptor opened(context);
  ASSERT_TRUE(OpenListener(opened, "127.0.0.1", 0));
  UniqueFd kept(::dup(opened.native_handle()));
  UniqueFd handed(opened.release());

  std::optional<net::ListenAddress> where = ListeningAddress(handed.Get());
  ASSERT_TRUE(where);
  EXPECT_EQ(where->address, "127.0.0.1");
  EXPECT_EQ(ShowListening(handed.Get()), "127.0.0.1:" + std::to_string(where->port));

  tcp::acceptor adopted(context);
  ASSERT_TRUE(AdoptListener(adopted, std::move(handed)));
  EXPECT_EQ(adopted.local_endpoint().port(), where->port);
  tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), where->port);
  tcp::socket first(context);
  first.connect(endpoint);
  EXPECT_TRUE(adopted.accept().is_open());

  adopted.close();
  tcp::socket waiting(context);
  boost::system::error_code ec;
  waiting.connect(endpoint, ec);
  EXPECT_FALSE(ec) << ec.message();
  tcp::acceptor next(context);
  ASSERT_TRUE(AdoptListener(next, std::move(kept)));
  EXPECT_TRUE(next.accept().is_open());
}

}  // namespace
}  // namespace pw::web
