// The creator protocol of KvCreateObject, in one place for every caller: the agent's typed
// accessors, its cached logger and the loggers a component module takes for itself.
#pragma once

#include <cstdint>

#include "framework/ComponentInterfaces.h"

// What the factory call itself came to: failed when it returned anything but exactly 0, or
// returned 0 and left the creator null (a factory breaking its contract). code is its result.
struct FactoryCall {
  ResultCode code = 0;
  bool failed = false;
};

// Calls the factory for interfaceId and takes the interface from a CKvBaseCreator<T> serving
// that id. Returns an owned reference, or null: when the factory failed (*call says so, and no
// creator is touched) or when the creator is of another class, serves another id or gives a null
// interface (the creator is then released once, as it is on success).
template <class T>
T* TakeInterface(KvCreateObjectFn create, std::uint32_t interfaceId, FactoryCall* call) {
  IKvCreator* creator = nullptr;
  call->code = create(KvCreatorVersion, interfaceId, &creator);
  call->failed = call->code != 0 || creator == nullptr;
  if (call->failed) return nullptr;
  T* result = nullptr;
  // The creator comes from another module: the checked cast compares class names.
  if (auto* typed = dynamic_cast<CKvBaseCreator<T>*>(creator)) {
    if (typed->GetInterfaceId() == interfaceId) result = typed->GetInterface();
  }
  creator->Release();
  return result;
}
