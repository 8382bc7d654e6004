#include "page/flow_slots.hpp"

namespace pw::page {

FlowSlots::Slot::~Slot() {
  if (slots_) slots_->give(client_);
}

FlowSlots::Refusal FlowSlots::Take(std::string_view client, std::optional<Slot>& slot) {
  std::lock_guard lock(mutex_);
  if (flows_ >= maxFlows_) return Refusal::Busy;
  auto at = byClient_.try_emplace(std::string(client), 0).first;
  // A refused client has flows under way: its entry stays. 0 sets no bound per client.
  if (perClient_ != 0 && at->second >= perClient_) return Refusal::ClientBusy;
  ++at->second;
  ++flows_;
  slot.emplace(Slot(this, at->first));
  return Refusal::None;
}

void FlowSlots::give(const std::string& client) {
  std::lock_guard lock(mutex_);
  --flows_;
  if (auto at = byClient_.find(client); at != byClient_.end() && --at->second == 0) byClient_.erase(at);
}

}  // namespace pw::page
