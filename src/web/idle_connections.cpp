#include "web/idle_connections.hpp"

#include "web/client_address.hpp"

namespace pw::web {

KeptConnection::KeptConnection(boost::asio::ip::tcp::socket s, ServerState& st, IdleConnections& l)
    : socket(std::move(s)), state(st), idle(l) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (!ec) peer = endpoint.address().to_string();
  remote = ClientAddress(peer, {}, TrustedProxies());
  state.connections.fetch_add(1);
}

KeptConnection::~KeptConnection() {
  idle.Remove(*this);
  state.connectionEnded = true;
  state.connections.fetch_sub(1);
}

void IdleConnections::Add(KeptConnection& connection) {
  waiting_.push_back(connection);
  if (!armed_) arm();
}

void IdleConnections::Remove(KeptConnection& connection) {
  if (connection.is_linked()) waiting_.erase(waiting_.iterator_to(connection));
}

void IdleConnections::CloseAll() {
  while (!waiting_.empty()) {
    KeptConnection& connection = waiting_.front();
    waiting_.pop_front();
    boost::system::error_code ignored;
    connection.socket.cancel(ignored);
  }
}

void IdleConnections::arm() {
  if (waiting_.empty()) return;
  armed_ = true;
  timer_.expires_at(waiting_.front().readDeadline);
  timer_.async_wait([this](boost::system::error_code ec) {
    armed_ = false;
    if (!ec) expire();
  });
}

// Cancelling (not closing) the socket ends the connection's wait, whose end closes it.
void IdleConnections::expire() {
  auto now = std::chrono::steady_clock::now();
  while (!waiting_.empty() && waiting_.front().readDeadline <= now) {
    KeptConnection& connection = waiting_.front();
    waiting_.pop_front();
    boost::system::error_code ignored;
    connection.socket.cancel(ignored);
  }
  arm();
}

}  // namespace pw::web
