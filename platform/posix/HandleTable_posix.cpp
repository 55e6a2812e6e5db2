// POSIX host: the handle table. A handle is ((generation << 22) | (slot + 1) << 2): never null,
// never a pseudo handle, a multiple of four as on Windows, and dead once its slot's generation
// moves on. The table never shrinks and is never destroyed, so a handle used during exit still
// meets a table.
#include "platform/posix/HandleTable.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace kv::platform {
namespace {

constexpr unsigned kSlotShift = 2;
// The slot field holds index + 1, at most 65536, which needs 17 of these 20 bits, so it cannot
// spill into the generation above it.
constexpr unsigned kSlotBits = 20;
constexpr uint32_t kSlotsPerChunk = 1024;
constexpr uint32_t kMaxChunks = 64;  // 65536 handles at most
constexpr uint32_t kNoSlot = UINT32_MAX;

// The object is null exactly while the slot is free, and nextFree has meaning only then. The
// generation outlives each object, which is how an old handle to a reused slot is told from the
// new one.
struct Slot {
  std::shared_ptr<KernelObject> object;
  uint32_t generation = 1;
  uint32_t nextFree = kNoSlot;
};

bool IgnoresTagBits(ObjectKind kind) {
  return kind == ObjectKind::Event || kind == ObjectKind::Process || kind == ObjectKind::File;
}

class Table {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (freeHead_ == kNoSlot && !Grow()) return nullptr;
    uint32_t index = freeHead_;
    Slot& slot = At(index);
    freeHead_ = slot.nextFree;
    slot.object = std::move(object);
    return Encode(index, slot.generation);
  }

  // The caller gets its own reference, so the object stays alive even if another thread removes
  // the handle straight after the lock is released.
  std::shared_ptr<KernelObject> Lookup(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = Find(handle);
    return slot ? slot->object : nullptr;
  }

  std::shared_ptr<KernelObject> Remove(HANDLE handle, ObjectKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = Find(handle);
    // A handle of another kind is refused before anything changes, so it stays valid.
    if (!slot || slot->object->kind() != kind) return nullptr;
    std::shared_ptr<KernelObject> object = std::move(slot->object);
    slot->object.reset();
    // Moving the generation on kills every copy of the handle. The slot goes to the head of the
    // free list and is reused first: after 0x400004 (slot 0, generation 1) is removed, the next
    // insert returns 0x800004.
    if (++slot->generation == 0) slot->generation = 1;
    slot->nextFree = freeHead_;
    freeHead_ = IndexOf(handle);
    return object;
  }

 private:
  static HANDLE Encode(uint32_t index, uint32_t generation) {
    uintptr_t value = (static_cast<uintptr_t>(generation) << (kSlotBits + kSlotShift)) |
                      (static_cast<uintptr_t>(index + 1) << kSlotShift);
    return reinterpret_cast<HANDLE>(value);
  }
  static uint32_t IndexOf(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    return static_cast<uint32_t>((value >> kSlotShift) & ((1u << kSlotBits) - 1)) - 1;
  }

  Slot& At(uint32_t index) { return chunks_[index / kSlotsPerChunk][index % kSlotsPerChunk]; }

  // Windows ignores the two low bits of a kernel object's handle (its tag bits); a heap, a
  // module or a manager handle is an address or a context there, and a tagged one is no handle.
  Slot* Find(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    const uintptr_t tag = value & ((1u << kSlotShift) - 1);
    uintptr_t generation = value >> (kSlotBits + kSlotShift);
    uint32_t index = IndexOf(handle);  // slot field 0 wraps to kNoSlot and fails the bound
    if (index >= chunkCount_ * kSlotsPerChunk) return nullptr;
    Slot& slot = At(index);
    if (!slot.object || slot.generation != generation) return nullptr;
    if (tag != 0 && !IgnoresTagBits(slot.object->kind())) return nullptr;
    return &slot;
  }

  bool Grow() {
    if (chunkCount_ == kMaxChunks) return false;
    // Insert holds mutex_ here. An operator new replaced by one on HeapAlloc would come back
    // through Lookup and block on that same lock, hence malloc.
    void* memory = std::malloc(sizeof(Slot) * kSlotsPerChunk);
    if (!memory) return false;
    Slot* chunk = static_cast<Slot*>(memory);
    uint32_t base = chunkCount_ * kSlotsPerChunk;
    for (uint32_t i = 0; i < kSlotsPerChunk; ++i) {
      new (&chunk[i]) Slot();
      // The second chunk has base 1024 and links 1024 to 1025 and so on up to 2047, which ends the
      // list.
      chunk[i].nextFree = i + 1 < kSlotsPerChunk ? base + i + 1 : kNoSlot;
    }
    chunks_[chunkCount_++] = chunk;
    // Insert grows the table only when the free list is empty, so overwriting the head loses no
    // slots.
    freeHead_ = base;
    return true;
  }

  // Guards every field below and the slots themselves; Find, At and Grow expect it to be held.
  std::mutex mutex_;
  Slot* chunks_[kMaxChunks] = {};
  uint32_t chunkCount_ = 0;
  uint32_t freeHead_ = kNoSlot;
};

Table& TheTable() {
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* table = new (storage) Table();
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  // MakeObject returns null when memory is short, so callers can pass its result straight in and
  // get the right error.
  if (!object) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = TheTable().Insert(std::move(object));
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

std::shared_ptr<KernelObject> LookupAnyHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object = TheTable().Lookup(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, ObjectKind kind) {
  std::shared_ptr<KernelObject> object = TheTable().Lookup(handle);
  if (!object || object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

bool RemoveHandle(HANDLE handle, ObjectKind kind) {
  // The handle is already dead when OnClose runs. The object itself lives on until the last thread
  // still using it drops its reference.
  std::shared_ptr<KernelObject> object = TheTable().Remove(handle, kind);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  object->OnClose();  // outside the lock: closing may call into the table again
  return true;
}

}  // namespace kv::platform
