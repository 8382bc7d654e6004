// How many page flows run at once: in all (each waits on Salesforce or Teams, and a flood must
// leave no backlog behind it) and per client (so that one address, with slow bodies say, can
// never fill the bound that every customer shares).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pw::page {

// A flow costs memory, not a thread: about 35 KB while it waits, so that a full load stays
// near 50 MB of RSS.
inline constexpr std::size_t kDefaultMaxFlows = 1024;
inline constexpr std::size_t kDefaultFlowsPerClient = 16;

class FlowSlots {
 public:
  enum class Refusal { None, Busy, ClientBusy };

  // Held while a flow runs; gives its slot back when it ends.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : slots_(other.slots_), client_(std::move(other.client_)) { other.slots_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class FlowSlots;
    Slot(FlowSlots* slots, std::string client) : slots_(slots), client_(std::move(client)) {}
    FlowSlots* slots_ = nullptr;
    std::string client_;
  };

  FlowSlots(std::size_t maxFlows, std::size_t perClient) : maxFlows_(maxFlows), perClient_(perClient) {}

  // A slot for one flow of `client` into `slot`, or why there is none.
  Refusal Take(std::string_view client, std::optional<Slot>& slot);
  std::size_t MaxFlows() const { return maxFlows_; }
  std::size_t PerClient() const { return perClient_; }

 private:
  void give(const std::string& client);

  const std::size_t maxFlows_;
  const std::size_t perClient_;
  std::mutex mutex_;
  std::size_t flows_ = 0;
  // Only clients with a flow under way have an entry: the table is bounded by maxFlows_.
  std::unordered_map<std::string, std::size_t> byClient_;
};

}  // namespace pw::page
