#include "web/idle_connections.hpp"

#include "web/client_address.hpp"

namespace pw::web {

KeptConnection::KeptConnection(boost::asio::ip::tcp::socket s, ServerState& st, IdleConnections& l,
                               ClientConnections::Slot slot)
    : socket(std::move(s)),
      state(st),
      idle(l),
      readDeadline(std::chrono::steady_clock::now() + st.options.readTimeout),
      client(std::move(slot)),
      accepted(std::chrono::steady_clock::now()) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (!ec) peer = endpoint.address().to_string();
  remote = peerClient = ClientAddress(peer, {}, TrustedProxies());
  state.connections.fetch_add(1);
}

KeptConnection::~KeptConnection() {
  idle.Remove(*this);
  state.memoryFreed = true;
  state.connections.fetch_sub(1);
}

void IdleConnections::Add(KeptConnection& connection) {
  connection.waitEnds = connection.readDeadline;
  connection.briefWait = false;
  idle_.add(connection);
}

void IdleConnections::AddBrief(KeptConnection& connection) {
  connection.briefWait = true;
  brief_.add(connection);
}

void IdleConnections::Remove(KeptConnection& connection) {
  if (!connection.is_linked()) return;
  auto& list = connection.briefWait ? brief_.waiting : idle_.waiting;
  list.erase(list.iterator_to(connection));
}

void IdleConnections::CloseAll() {
  idle_.cancelAll();
  brief_.cancelAll();
}

void IdleConnections::CloseAtStop() {
  idle_.cancelAll(true);
  brief_.cancelAll(true);
}

void IdleConnections::Queue::add(KeptConnection& connection) {
  waiting.push_back(connection);
  if (!armed) arm();
}

void IdleConnections::Queue::cancelAll(bool atStop) {
  auto firstRequestBy = std::chrono::steady_clock::now() - kFirstRequestAtStop;
  for (auto at = waiting.begin(); at != waiting.end();) {
    KeptConnection& connection = *at;
    if (atStop && !connection.answered && connection.accepted > firstRequestBy) {
      ++at;
      continue;
    }
    at = waiting.erase(at);
    boost::system::error_code ignored;
    connection.socket.cancel(ignored);
  }
}

void IdleConnections::Queue::arm() {
  if (waiting.empty()) return;
  armed = true;
  timer.expires_at(waiting.front().waitEnds);
  timer.async_wait([this](boost::system::error_code ec) {
    armed = false;
    if (!ec) expire();
  });
}

// Cancelling (not closing) the socket ends the connection's wait; what follows is up to it.
void IdleConnections::Queue::expire() {
  auto now = std::chrono::steady_clock::now();
  while (!waiting.empty() && waiting.front().waitEnds <= now) {
    KeptConnection& connection = waiting.front();
    waiting.pop_front();
    boost::system::error_code ignored;
    connection.socket.cancel(ignored);
  }
  arm();
}

}  // namespace pw::web
