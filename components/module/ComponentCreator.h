// The creator every component module hands out from KvCreateObject: serves one interface id and
// gives the caller a reference it owns.
#pragma once

#include <cstdint>
#include <new>

#include "framework/ComponentInterfaces.h"

namespace kv::components {

// Make is called once per creator; the interface it returns belongs to the caller.
template <class T, class Make>
class ComponentCreator final : public CKvBaseCreator<T> {
 public:
  ComponentCreator(std::uint32_t id, Make make) : id_(id), make_(make) {}
  void Release() override { delete this; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  std::uint32_t GetInterfaceId() override { return id_; }
  T* GetInterface() override { return make_(); }

 private:
  ~ComponentCreator() = default;
  std::uint32_t id_;
  Make make_;
};

// Null when the creator cannot be allocated.
template <class T, class Make>
IKvCreator* NewCreator(std::uint32_t id, Make make) {
  return new (std::nothrow) ComponentCreator<T, Make>(id, make);
}

// The maker of a FactoryRow (ModuleFactory.h) for interface T, whose instances Make makes.
template <class T, T* (*Make)()>
IKvCreator* CreatorOf(std::uint32_t id) {
  return NewCreator<T>(id, Make);
}

}  // namespace kv::components
