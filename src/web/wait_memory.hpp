// Memory for the waits of idle connections, apart from the heap that requests use. A burst of
// clients makes thousands of first requests at once, and each leaves a small wait behind when
// its connection goes idle; from the heap, those waits land between the freed buffers of the
// burst and keep their pages from going back to the system. Here they sit side by side in
// blocks of their own. Used on its own I/O thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace pw::web {

class WaitMemory {
 public:
  WaitMemory() = default;
  WaitMemory(const WaitMemory&) = delete;
  WaitMemory& operator=(const WaitMemory&) = delete;

  // Every wait of the connection's loop has the same size; another size (none is expected)
  // comes from the heap.
  void* Allocate(std::size_t size) {
    if (size_ == 0) size_ = size;
    if (size != size_ || size_ > kSlot) return ::operator new(size);
    if (free_ == nullptr) grow();
    Slot* slot = free_;
    free_ = slot->next;
    ++outstanding_;
    return slot;
  }

  void Deallocate(void* pointer, std::size_t size) {
    if (size != size_ || size_ > kSlot) {
      ::operator delete(pointer);
      return;
    }
    auto* slot = static_cast<Slot*>(pointer);
    slot->next = free_;
    free_ = slot;
    --outstanding_;
  }

  // The slots handed out and not yet given back.
  std::size_t Outstanding() const { return outstanding_; }

 private:
  static constexpr std::size_t kSlot = 256;
  static constexpr std::size_t kSlotsPerBlock = 256;  // 64 KiB a block
  union Slot {
    Slot* next;
    alignas(std::max_align_t) unsigned char bytes[kSlot];
  };
  // Blocks are kept for the next burst: at most one wait per idle connection is ever out.
  void grow() {
    blocks_.push_back(std::make_unique<Slot[]>(kSlotsPerBlock));
    Slot* block = blocks_.back().get();
    for (std::size_t i = 0; i < kSlotsPerBlock; ++i) {
      block[i].next = free_;
      free_ = &block[i];
    }
  }

  std::size_t size_ = 0;
  std::size_t outstanding_ = 0;
  Slot* free_ = nullptr;
  std::vector<std::unique_ptr<Slot[]>> blocks_;
};

// The allocator that a wait's handler names, for Asio to take the wait's memory from.
template <class T>
struct WaitAllocator {
  using value_type = T;
  explicit WaitAllocator(WaitMemory& m) noexcept : memory(&m) {}
  template <class U>
  WaitAllocator(const WaitAllocator<U>& other) noexcept : memory(other.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { memory->Deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const WaitAllocator<U>& other) const noexcept {
    return memory == other.memory;
  }
  WaitMemory* memory;
};

}  // namespace pw::web
