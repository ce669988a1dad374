#include "platform/heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

// Under the address and thread sanitizers malloc is the sanitizer's own,
// which glibc's thresholds do not steer.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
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

#ifdef __linux__
// The flags of the mapping that holds addr, as /proc/self/smaps shows them.
std::string mappingFlagsOf(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(addr);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

// Only the whole large pages inside the block are marked, so a neighbour
// sharing its first or last page is left alone.
TEST(AdviseLargePages, MarksTheLargePagesInsideTheBlock) {
  constexpr size_t kLarge = size_t{2} << 20;
  void* area = ::mmap(nullptr, 4 * kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  const auto base = (reinterpret_cast<std::uintptr_t>(area) + kLarge - 1) & ~std::uintptr_t{kLarge - 1};
  char* block = reinterpret_cast<char*>(base) + 4096;  // starts just past a large page's start
  AdviseLargePages(block, 2 * kLarge);
  EXPECT_NE(mappingFlagsOf(reinterpret_cast<char*>(base) + kLarge).find(" hg"), std::string::npos)
      << "the whole large page inside was not marked";
  EXPECT_EQ(mappingFlagsOf(block).find(" hg"), std::string::npos) << "the partly covered first page was marked";
  AdviseLargePages(block, kLarge);  // no whole large page: nothing to do
  std::memset(block, 1, 2 * kLarge);
  ::munmap(area, 4 * kLarge);
}
#endif

}  // namespace
}  // namespace qm::platform
