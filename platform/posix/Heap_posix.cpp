// POSIX host: private heaps. Each block is a malloc block that its heap records, so HeapFree can
// refuse a pointer the heap did not hand out without reading the memory around it, and
// HeapDestroy (or the last reference to the heap) frees every block still alive.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/posix/HandleTable.h"
#include "platform/posix/PlatformMemory.h"

namespace kv::platform {
namespace {

class HeapObject : public KernelObject {
 public:
  HeapObject(DWORD options, SIZE_T maximumSize)
      : KernelObject(ObjectKind::Heap), options_(options), maximumSize_(maximumSize) {}
  ~HeapObject() override {
    for (auto& block : blocks_) std::free(block.first);
  }

  void* Allocate(DWORD flags, SIZE_T bytes) {
    Guard guard(*this, flags);
    if (maximumSize_ != 0 && (bytes > maximumSize_ || used_ > maximumSize_ - bytes)) return nullptr;
    SIZE_T size = bytes ? bytes : 1;  // a zero-byte request still gets a block of its own
    void* block = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
    if (!block) return nullptr;
    try {
      blocks_.emplace(block, bytes);
    } catch (const std::bad_alloc&) {
      std::free(block);
      return nullptr;
    }
    used_ += bytes;
    return block;
  }

  bool Free(DWORD flags, void* block) {
    Guard guard(*this, flags);
    auto found = blocks_.find(block);
    if (found == blocks_.end()) return false;
    used_ -= found->second;
    blocks_.erase(found);
    std::free(block);
    return true;
  }

 private:
  // HEAP_NO_SERIALIZE, on the heap or on the call, leaves the locking to the caller, as on Windows.
  class Guard {
   public:
    Guard(HeapObject& heap, DWORD flags)
        : mutex_(((heap.options_ | flags) & HEAP_NO_SERIALIZE) ? nullptr : &heap.mutex_) {
      if (mutex_) mutex_->lock();
    }
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::mutex* mutex_;
  };

  using BlockMap = std::unordered_map<void*, SIZE_T, std::hash<void*>, std::equal_to<void*>,
                                      MallocAllocator<std::pair<void* const, SIZE_T>>>;

  const DWORD options_;
  const SIZE_T maximumSize_;  // 0: the heap grows without bound
  std::mutex mutex_;
  BlockMap blocks_;
  SIZE_T used_ = 0;
};

constexpr DWORD kHeapOptions = HEAP_NO_SERIALIZE | HEAP_GENERATE_EXCEPTIONS;

}  // namespace
}  // namespace kv::platform

using kv::platform::HeapObject;
using kv::platform::Lookup;
using kv::platform::ObjectKind;

// HEAP_GENERATE_EXCEPTIONS is accepted, but a failure here is always a null result: this host
// has no structured exceptions to raise.
HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize) {
  if ((flOptions & ~kv::platform::kHeapOptions) != 0 ||
      (dwMaximumSize != 0 && dwInitialSize > dwMaximumSize)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return kv::platform::InsertHandle(kv::platform::MakeObject<HeapObject>(flOptions, dwMaximumSize));
}

BOOL HeapDestroy(HANDLE hHeap) {
  if (hHeap == GetProcessHeap()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return kv::platform::RemoveHandle(hHeap, ObjectKind::Heap) ? TRUE : FALSE;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  auto heap = Lookup<HeapObject>(hHeap, ObjectKind::Heap);
  if (!heap) return nullptr;
  void* block = heap->Allocate(dwFlags, dwBytes);
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
  auto heap = Lookup<HeapObject>(hHeap, ObjectKind::Heap);
  if (!heap) return FALSE;
  if (!lpMem) return TRUE;
  if (!heap->Free(dwFlags, lpMem)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

HANDLE GetProcessHeap(void) {
  static HANDLE processHeap =
      kv::platform::InsertHandle(kv::platform::MakeObject<HeapObject>(0, 0));
  return processHeap;
}
