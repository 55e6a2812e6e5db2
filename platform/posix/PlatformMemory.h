// Internal to KvPlatform: memory the layer keeps for itself comes from malloc, never from the
// global operator new. A program may replace operator new with one on its private heap (the agent
// does), and that replacement reaches this library too; state allocated there would die with
// HeapDestroy, and HeapAlloc would recurse into itself.
#pragma once

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace kv::platform {

template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(size_t count) {
    if (void* memory = std::malloc(count * sizeof(T))) return static_cast<T*>(memory);
    throw std::bad_alloc();
  }
  void deallocate(T* memory, size_t) { std::free(memory); }
  template <class U>
  bool operator==(const MallocAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const MallocAllocator<U>&) const {
    return false;
  }
};

using PlatformString = std::basic_string<char, std::char_traits<char>, MallocAllocator<char>>;
using PlatformWString =
    std::basic_string<wchar_t, std::char_traits<wchar_t>, MallocAllocator<wchar_t>>;

// Null when memory is short, so that callers can report ERROR_NOT_ENOUGH_MEMORY.
template <class T, class... Args>
std::shared_ptr<T> MakeObject(Args&&... args) noexcept {
  try {
    return std::allocate_shared<T>(MallocAllocator<T>(), std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace kv::platform
