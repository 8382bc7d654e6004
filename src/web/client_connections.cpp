#include "web/client_connections.hpp"

#include <utility>

namespace pw::web {

ClientConnections::Slot::Slot(Slot&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}

ClientConnections::Slot& ClientConnections::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (table_) table_->give(*entry_);
    table_ = std::exchange(other.table_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

ClientConnections::Slot::~Slot() {
  if (table_) table_->give(*entry_);
}

std::optional<ClientConnections::Slot> ClientConnections::Take(const std::string& client) {
  std::lock_guard lock(mutex_);
  auto [entry, added] = held_.try_emplace(client, 0);
  if (entry->second >= perClient_) {
    if (added) held_.erase(entry);  // a share of none
    return std::nullopt;
  }
  ++entry->second;
  return Slot(this, &*entry);
}

std::size_t ClientConnections::Clients() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// An entry goes with its client's last connection: the table holds no more entries than
// connections. (The element's address stays valid while it is in the map, whatever rehashes.)
void ClientConnections::give(Slot::Entry& entry) {
  std::lock_guard lock(mutex_);
  if (--entry.second == 0) held_.erase(held_.find(entry.first));
}

}  // namespace pw::web
