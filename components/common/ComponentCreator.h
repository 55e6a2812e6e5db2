// The creator every component module hands out from KvCreateObject: serves one interface id and
// gives the caller a reference it owns.
#pragma once

#include <cstdint>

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

template <class T, class Make>
IKvCreator* NewCreator(std::uint32_t id, Make make) {
  return new ComponentCreator<T, Make>(id, make);
}

// Result of KvCreateObject for an id the module does not serve or a bad argument.
constexpr std::uint32_t KvCreateUnknownId = 0x80004002;   // no such interface
constexpr std::uint32_t KvCreateBadArgument = 0x80070057; // null out pointer or version

}  // namespace kv::components
