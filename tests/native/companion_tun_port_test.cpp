// The functions the tunnel device puts in place of lwIP's own: the check at
// start that the library calls them, and the heap's bounds.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tun_lwip_port.hpp"

// The stack's heap, as lwIP calls it (its mem_size_t is size_t here).
extern "C" void* mem_malloc(std::size_t size);
extern "C" void mem_free(void* mem);

namespace tenvar::companion {
namespace {

// Debian's shared library calls them through its procedure table.
TEST(TunLwipPort, FindsThatTheLibraryCallsEveryReplacedFunction) {
  ASSERT_EQ(std::getenv("TENVAR_TUN_LIBRARY_FUNCTIONS"), nullptr);
  EXPECT_TRUE(start_lwip().replaced);
}

TEST(TunHeap, RefusesASizeThatLeavesNoRoomForItsHeader) {
  for (std::size_t size : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 15})
    EXPECT_EQ(mem_malloc(size), nullptr) << size;
  void* block = mem_malloc(100'000);  // past the kept kinds: from malloc
  ASSERT_NE(block, nullptr);
  mem_free(block);
}

// A block it never gave out ends the program rather than a kind's list
// indexed by whatever lies in front of it.
TEST(TunHeapDeathTest, EndsTheProgramOnABlockItNeverGaveOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int filler : {0x00, 0x02, 0x03, 0xAB, 0xFF}) {
    EXPECT_DEATH(
        {
          auto* raw = static_cast<std::uint8_t*>(std::malloc(64));
          std::memset(raw, filler, 64);
          mem_free(raw + 16);
        },
        "never gave out")
        << filler;
  }
}

}  // namespace
}  // namespace tenvar::companion
