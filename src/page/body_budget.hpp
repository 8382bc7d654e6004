// The memory that request bodies held at once may take, all flows together: each body is
// bounded on its own, but a thousand of them at once would not be.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace pw::page {

inline constexpr std::size_t kDefaultBodyMemory = 64 << 20;

class BodyBudget {
 public:
  // Bytes taken from the budget, given back when it ends.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();
    // Takes `bytes` more; false (and nothing taken) when the budget has not that much left.
    bool Grow(std::size_t bytes);
    std::size_t Bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    explicit Reservation(BodyBudget* budget) : budget_(budget) {}
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}
  // An empty reservation, to grow as the body arrives.
  Reservation Open() { return Reservation(this); }
  std::size_t InUseForTesting() const { return used_.load(); }

 private:
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { used_.fetch_sub(bytes); }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace pw::page
