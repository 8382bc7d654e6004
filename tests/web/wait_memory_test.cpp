#include "web/wait_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace pw::web {
namespace {

// More waits than one block holds, all at once: each is its own aligned, writable memory, and
// once they are back, as many again come from the same memory instead of new blocks.
TEST(WaitMemory, GivesDistinctSlotsAndReusesThem) {
  WaitMemory memory;
  constexpr std::size_t kSize = 200;
  std::vector<void*> first;
  for (int i = 0; i < 600; ++i) {
    void* p = memory.Allocate(kSize);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0U);
    std::memset(p, i & 0xff, kSize);
    first.push_back(p);
  }
  EXPECT_EQ(std::set<void*>(first.begin(), first.end()).size(), first.size());
  for (std::size_t i = 0; i < 600; ++i) {
    EXPECT_EQ(static_cast<unsigned char*>(first[i])[kSize - 1], i & 0xff) << "slot " << i << " was overwritten";
  }
  for (void* p : first) memory.Deallocate(p, kSize);
  std::set<void*> known(first.begin(), first.end());
  std::vector<void*> second;
  for (int i = 0; i < 600; ++i) second.push_back(memory.Allocate(kSize));
  for (void* p : second) EXPECT_TRUE(known.count(p)) << "a new slot although 600 were free";
  for (void* p : second) memory.Deallocate(p, kSize);
}

// A size other than the first one asked for, or one larger than a slot, comes from the heap
// and goes back there: had it gone into the list, the next slot handed out would be it.
TEST(WaitMemory, OtherSizesUseTheHeap) {
  WaitMemory memory;
  void* slot = memory.Allocate(64);
  void* other = memory.Allocate(96);
  std::memset(other, 1, 96);
  EXPECT_EQ(memory.Outstanding(), 1U);
  memory.Deallocate(other, 96);
  memory.Deallocate(slot, 64);
  EXPECT_EQ(memory.Allocate(64), slot);

  WaitMemory large;
  void* big = large.Allocate(4096);
  std::memset(big, 1, 4096);
  EXPECT_EQ(large.Outstanding(), 0U);
  large.Deallocate(big, 4096);
}

// A handler bound to the allocator has Asio take its operation's memory from the slots, and
// give it back before the handler runs: a connection's loop then holds at most one slot.
TEST(WaitMemory, AsioOperationsTakeSlotsAndReturnThemBeforeTheHandler) {
  WaitMemory memory;
  boost::asio::io_context context{1};
  std::vector<std::size_t> seen;
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(context, boost::asio::bind_allocator(WaitAllocator<void>(memory),
                                                           [&] { seen.push_back(memory.Outstanding()); }));
  }
  EXPECT_EQ(memory.Outstanding(), 3U);
  context.run();
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_EQ(memory.Outstanding(), 0U);
}

}  // namespace
}  // namespace pw::web
