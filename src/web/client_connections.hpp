// How many connections each client holds, so that one client takes no more than its share of a
// listener's connections: a table with an entry per client holding one, used from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pw::web {

class ClientConnections {
 public:
  // One connection counted for its client, given back when it ends. An empty one counts for
  // nobody (a trusted proxy's connection).
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class ClientConnections;
    using Entry = std::unordered_map<std::string, std::size_t>::value_type;
    Slot(ClientConnections* table, Entry* entry) : table_(table), entry_(entry) {}
    ClientConnections* table_ = nullptr;
    Entry* entry_ = nullptr;
  };

  explicit ClientConnections(std::size_t perClient) : perClient_(perClient) {}
  ClientConnections(const ClientConnections&) = delete;
  ClientConnections& operator=(const ClientConnections&) = delete;

  // One more connection of `client` (a ClientKey), or none when it holds perClient already.
  std::optional<Slot> Take(const std::string& client);
  // The clients holding a connection.
  std::size_t Clients() const;

 private:
  void give(Slot::Entry& entry);

  const std::size_t perClient_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> held_;
};

}  // namespace pw::web
