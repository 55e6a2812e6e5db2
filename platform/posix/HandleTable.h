// Internal to KvPlatform: the one table behind every HANDLE, SC_HANDLE and HMODULE the layer
// hands out. A handle names a slot and the slot's generation, so a closed handle can never reach
// the object that later reuses its slot; objects are shared so a wait or call in progress keeps
// its object alive while another thread closes the handle.
#pragma once

#include <memory>

#include "platform/Win32.h"

namespace kv::platform {

enum class ObjectKind { Event, Process, File, Heap, Module, ServiceManager, Service, EventSource };

class KernelObject {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  ObjectKind kind() const { return kind_; }
  // Called once when the last handle to the object is closed.
  virtual void OnClose() {}

 private:
  ObjectKind kind_;
};

// Issues a new handle for the object; null (with ERROR_NOT_ENOUGH_MEMORY) when the table is full.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a live handle of that kind, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, ObjectKind kind);
// The object behind a live handle of any kind, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> LookupAnyHandle(HANDLE handle);
// Removes the handle; false with ERROR_INVALID_HANDLE when it is not a live handle of that kind.
bool RemoveHandle(HANDLE handle, ObjectKind kind);

template <class T>
std::shared_ptr<T> Lookup(HANDLE handle, ObjectKind kind) {
  return std::static_pointer_cast<T>(LookupHandle(handle, kind));
}

}  // namespace kv::platform
