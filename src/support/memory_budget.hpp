// A number of bytes that many holders take from at once, from any thread, never past its limit:
// the memory that request heads or bodies may hold together.
#pragma once

#include <atomic>
#include <cstddef>

namespace pw {

class MemoryBudget {
 public:
  // Bytes taken from the budget, given back when it ends.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    ~Reservation() { Resize(0); }
    // Takes `bytes` more; false (and nothing taken) when the budget has not that much left.
    bool Grow(std::size_t bytes);
    // Holds exactly `bytes`: gives back what is beyond, or takes what is missing (false, and
    // nothing changed, when the budget has not that much left).
    bool Resize(std::size_t bytes);
    std::size_t Bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    explicit Reservation(MemoryBudget* budget) : budget_(budget) {}
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit MemoryBudget(std::size_t bytes) : limit_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // An empty reservation, to grow as what it holds arrives.
  Reservation Open() { return Reservation(this); }
  std::size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  // A new limit from now on; what is held stays held, and nothing more is taken while it is past it.
  void SetLimit(std::size_t bytes) { limit_.store(bytes); }
  std::size_t InUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { used_.fetch_sub(bytes); }

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace pw
