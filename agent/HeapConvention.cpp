// Replaces the global allocation functions of this executable only: modules keep their own
// runtime's, so their objects outlive the private heap.
#include "agent/HeapConvention.h"

#include <cstdint>
#include <new>

HANDLE g_hHeap = nullptr;

namespace {

// Each block remembers the heap it came from, so a block taken before the private heap existed
// goes back to the process heap. A block of the private heap must not outlive it: once the heap
// is destroyed its blocks are gone, and releasing one afterwards is not survivable.
struct alignas(16) BlockHeader {
  HANDLE heap;
};

void* Allocate(std::size_t size) {
  HANDLE heap = g_hHeap != nullptr ? g_hHeap : GetProcessHeap();
  auto* header = static_cast<BlockHeader*>(
      HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(BlockHeader) + (size != 0 ? size : 1)));
  if (header == nullptr) return nullptr;
  header->heap = heap;
  return header + 1;
}

void Release(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  HeapFree(header->heap, 0, header);
}

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
