// The memory that request bodies held at once may take: all flows together, and one client's
// flows together, so that neither a thousand bodies at once nor one client's few can take what
// every customer's submission needs.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/memory_budget.hpp"

namespace pw::page {

inline constexpr std::size_t kDefaultBodyMemory = 64 << 20;
// One client holds at most this part of the budget unless told otherwise.
inline constexpr std::size_t kDefaultBodyShareDivisor = 8;

class BodyBudget {
 public:
  // Bytes taken for one body, from the whole budget and from its client's share; given back
  // when it ends.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept = default;
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();
    // Takes `bytes` more; false (and nothing taken) when the budget or the client's share has
    // not that much left.
    bool Grow(std::size_t bytes);
    std::size_t Bytes() const { return whole_.Bytes(); }

   private:
    friend class BodyBudget;
    Reservation(BodyBudget* budget, std::string client)
        : budget_(budget), client_(std::move(client)), whole_(budget->whole_.Open()) {}
    BodyBudget* budget_ = nullptr;
    std::string client_;
    MemoryBudget::Reservation whole_;
  };

  // `perClient` of 0 is the budget's kDefaultBodyShareDivisor-th part.
  explicit BodyBudget(std::size_t bytes, std::size_t perClient = 0);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // An empty reservation for a body of `client`, to grow as the body arrives.
  Reservation Open(std::string_view client) { return Reservation(this, std::string(client)); }
  std::size_t InUseForTesting() const { return whole_.InUse(); }
  // New limits from now on; what bodies hold stays theirs.
  void SetLimits(std::size_t bytes, std::size_t perClient);

  // The share that one client may hold of `bytes` when none is set.
  static std::size_t DefaultShare(std::size_t bytes) { return bytes / kDefaultBodyShareDivisor; }

 private:
  bool take(const std::string& client, std::size_t bytes);
  void give(const std::string& client, std::size_t bytes);

  MemoryBudget whole_;
  std::atomic<std::size_t> perClient_;
  std::mutex mutex_;
  // Only clients holding bytes have an entry.
  std::unordered_map<std::string, std::size_t> byClient_;
};

}  // namespace pw::page
