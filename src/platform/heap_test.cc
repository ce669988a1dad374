#include "platform/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

#ifdef __GLIBC__
// A block of a few megabytes comes from the heap, and freeing it leaves the
// heap as large: the next one of its size needs no fresh pages.
TEST(SteadyLargeBlocks, BlocksOfAFewMegabytesStayInTheHeap) {
  SteadyLargeBlocks();
  ReleaseFreeHeap();  // whatever earlier tests left at the top goes first
  constexpr size_t kBlock = size_t{3} << 20;
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBlock);
  const struct mallinfo2 held = mallinfo2();
  EXPECT_EQ(held.hblkhd, before.hblkhd) << "the block was mapped on its own";
  std::free(block);
  const struct mallinfo2 after = mallinfo2();
  EXPECT_EQ(after.arena, held.arena) << "the heap was trimmed";

  void* mapped = std::malloc(size_t{5} << 20);  // past the threshold: mapped, given back when freed
  ASSERT_NE(mapped, nullptr);
  EXPECT_GT(mallinfo2().hblkhd, after.hblkhd);
  std::free(mapped);
  ReleaseFreeHeap();
}
#endif

}  // namespace
}  // namespace qm::platform
