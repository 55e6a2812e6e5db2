// Private heaps: zero-filled blocks, destruction of every block, and refusals that never corrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Win32.h"

namespace {

// Allocates from private heaps and the process heap, and checks what a block contains, who may
// free it and when a heap or block stops being valid. A heap handle works with the heap calls but
// is refused by CloseHandle. Refused frees are followed by proper use of the same block, to show
// that the refusal changed nothing. Destroying a heap releases the blocks still in it, so some
// tests leave blocks unfreed on purpose.
TEST(Heap, ZeroMemoryFillsEvenARecycledBlock) {
  HANDLE heap = HeapCreate(0, 0x2000, 0);
  ASSERT_NE(heap, nullptr);
  for (SIZE_T size : {SIZE_T{1}, SIZE_T{16}, SIZE_T{100}, SIZE_T{4096}, SIZE_T{1} << 20}) {
    SCOPED_TRACE(size);
    void* dirty = HeapAlloc(heap, 0, size);
    ASSERT_NE(dirty, nullptr);
    // Leaves a recognisable pattern behind, so that a recycled block would show it unless
    // HEAP_ZERO_MEMORY really clears the memory.
    std::memset(dirty, 0xA5, size);
    ASSERT_TRUE(HeapFree(heap, 0, dirty));

    auto* block = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, size));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + size, [](unsigned char byte) { return byte == 0; }));
    EXPECT_TRUE(HeapFree(heap, 0, block));
  }
  EXPECT_TRUE(HeapDestroy(heap));
}

// The sanitizer build reports every block that HeapDestroy left behind.
TEST(Heap, DestroyFreesEveryBlockAndKillsTheHandle) {
  HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  void* kept = nullptr;
  // Sizes run from 24 to 223 bytes and nothing is freed here; the last block is kept for the call
  // after destruction.
  for (int i = 0; i < 200; ++i) kept = HeapAlloc(heap, HEAP_ZERO_MEMORY, 24 + i);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(HeapDestroy(heap));

  SetLastError(0);
  EXPECT_EQ(HeapAlloc(heap, 0, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  // The block is gone with its heap, so the pointer is passed only as a value and the dead heap
  // handle decides the error.
  EXPECT_FALSE(HeapFree(heap, 0, kept));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(HeapDestroy(heap));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Heap, FreeRefusesBlocksItDidNotHandOut) {
  HANDLE first = HeapCreate(0, 0, 0);
  HANDLE second = HeapCreate(0, 0, 0);
  void* block = HeapAlloc(first, 0, 64);
  ASSERT_NE(block, nullptr);
  int local = 0;

  SetLastError(0);
  // Three wrong pointers follow: a block of another heap, a stack address and an address 8 bytes
  // inside a valid block. The heap handles are good, so the code is ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(HeapFree(second, 0, block));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(HeapFree(first, 0, &local));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(HeapFree(first, 0, static_cast<char*>(block) + 8));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  std::memset(block, 1, 64);  // still the first heap's and alive
  EXPECT_TRUE(HeapFree(first, 0, block));
  SetLastError(0);
  EXPECT_FALSE(HeapFree(first, 0, block));  // a second free is refused, not done twice
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Freeing null succeeds and does nothing.
  EXPECT_TRUE(HeapFree(first, 0, nullptr));

  EXPECT_TRUE(HeapDestroy(first));
  EXPECT_TRUE(HeapDestroy(second));
}

TEST(Heap, HeapHandlesAreNotKernelHandles) {
  HANDLE heap = HeapCreate(0, 0, 0);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(heap));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  void* block = HeapAlloc(heap, 0, 8);
  EXPECT_NE(block, nullptr);
  EXPECT_TRUE(HeapFree(heap, 0, block));
  EXPECT_TRUE(HeapDestroy(heap));

  HANDLE processHeap = GetProcessHeap();
  ASSERT_NE(processHeap, nullptr);
  EXPECT_EQ(GetProcessHeap(), processHeap);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(processHeap));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  // The process heap cannot be destroyed. It is a real heap, so the parameter is at fault rather
  // than the handle, and it must keep allocating afterwards.
  EXPECT_FALSE(HeapDestroy(processHeap));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  block = HeapAlloc(processHeap, HEAP_ZERO_MEMORY, 8);
  EXPECT_NE(block, nullptr);
  EXPECT_TRUE(HeapFree(processHeap, 0, block));
}

TEST(Heap, CreationArgumentsAreChecked) {
  SetLastError(0);
  // The initial size may not exceed a nonzero maximum.
  EXPECT_EQ(HeapCreate(0, 0x4000, 0x2000), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  // With both sizes 0, the options are all that is left to refuse.
  EXPECT_EQ(HeapCreate(0x80000000u, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Heap, FixedHeapStopsAtItsMaximum) {
  HANDLE heap = HeapCreate(0, 0, 0x1000);
  ASSERT_NE(heap, nullptr);
  // Larger than the whole heap of 0x1000 bytes, so it fails even while the heap is empty.
  EXPECT_EQ(HeapAlloc(heap, 0, 0x2000), nullptr);
  void* first = HeapAlloc(heap, 0, 0xC00);
  ASSERT_NE(first, nullptr);
  // 0xC00 + 0x800 = 0x1400 would pass the maximum of 0x1000; once the first block is freed, the
  // same 0x800 fits.
  EXPECT_EQ(HeapAlloc(heap, 0, 0x800), nullptr);
  EXPECT_TRUE(HeapFree(heap, 0, first));
  void* again = HeapAlloc(heap, 0, 0x800);
  EXPECT_NE(again, nullptr);
  EXPECT_TRUE(HeapDestroy(heap));
}

TEST(Heap, ZeroByteBlocksAreDistinct) {
  HANDLE heap = HeapCreate(0, 0, 0);
  void* a = HeapAlloc(heap, 0, 0);
  void* b = HeapAlloc(heap, 0, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Distinct addresses let two empty blocks be freed separately.
  EXPECT_NE(a, b);
  EXPECT_TRUE(HeapFree(heap, 0, a));
  EXPECT_TRUE(HeapFree(heap, 0, b));
  EXPECT_TRUE(HeapDestroy(heap));
}

TEST(Heap, SerializedByDefaultAcrossThreads) {
  HANDLE heap = HeapCreate(0, 0x2000, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([heap, t] {
      std::vector<void*> blocks;
      for (int i = 0; i < 2000; ++i) {
        // Sizes cycle from 16 to 79 bytes, so the threads ask for the same sizes at the same time.
        void* block = HeapAlloc(heap, HEAP_ZERO_MEMORY, 16 + (i % 64));
        ASSERT_NE(block, nullptr);
        static_cast<char*>(block)[0] = static_cast<char>(t);
        blocks.push_back(block);
        // Frees the block just made on every third pass, 667 of 2000, so frees mix with
        // allocations; the other 1333 are freed at the end.
        if (i % 3 == 0) {
          ASSERT_TRUE(HeapFree(heap, 0, blocks.back()));
          blocks.pop_back();
        }
      }
      for (void* block : blocks) ASSERT_TRUE(HeapFree(heap, 0, block));
    });
  }
  // The heap must outlive its users, so the threads are joined before it is destroyed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(HeapDestroy(heap));
}

}  // namespace
