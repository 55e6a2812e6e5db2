// KvCreateObject of every component module, from a table: one row per interface id served.
#pragma once

#include <cstdint>

#include "components/module/ModuleExport.h"
#include "framework/ComponentInterfaces.h"
#include "framework/ResultCode.h"

namespace kv::components {

// One interface a module serves: its id and the maker of its creator (null when none can be had).
struct FactoryRow {
  std::uint32_t interfaceId;
  IKvCreator* (*makeCreator)(std::uint32_t interfaceId);
};

// The module's own codes for what its KvCreateObject refuses.
struct FactoryErrors {
  std::uint32_t moduleId;
  std::uint32_t badArgument;       // a null out pointer or a version other than KvCreatorVersion
  std::uint32_t unknownInterface;  // an id no row serves
  std::uint32_t noMemory;          // the creator cannot be made
};

// The body of KvCreateObject: 0 and an owned creator for an id a row serves; otherwise the
// module's code, and *creator is left as it was. Nothing thrown by a maker leaves the module.
template <std::size_t N>
std::uint32_t CreateFromTable(const FactoryRow (&rows)[N], const FactoryErrors& errors,
                              std::uint32_t version, std::uint32_t interfaceId,
                              IKvCreator** creator) {
  if (creator == nullptr || version != KvCreatorVersion) {
    return KV_RESULT(errors.moduleId, 0, errors.badArgument);
  }
  for (const FactoryRow& row : rows) {
    if (row.interfaceId != interfaceId) continue;
    IKvCreator* made = nullptr;
    try {
      made = row.makeCreator(interfaceId);
    } catch (...) {
      made = nullptr;
    }
    if (made == nullptr) return KV_RESULT(errors.moduleId, 0, errors.noMemory);
    // Leaked here, reclaimed by the caller's IKvCreator::Release.
    *creator = made;
    return 0;
  }
  return KV_RESULT(errors.moduleId, 0, errors.unknownInterface);
}

}  // namespace kv::components

// The module's one export, KvCreateObject, over its table of rows and its codes.
#define KV_MODULE_FACTORY(rows, errors)                                                           \
  KV_MODULE_EXPORT std::uint32_t KvCreateObject(std::uint32_t version, std::uint32_t interfaceId, \
                                                IKvCreator** creator) {                           \
    return kv::components::CreateFromTable(rows, errors, version, interfaceId, creator);          \
  }
