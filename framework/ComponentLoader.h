// Loads component modules by name and obtains typed interfaces from them. Modules are never
// unloaded once their factory has been found: every call loads the module again and the system
// counts the loads.
#pragma once

#include <cstdint>

#include "framework/ComponentInterfaces.h"
#include "framework/Trace.h"

// The module's KvCreateObject, or null when "<name>.dll" cannot be loaded or lacks the export.
KvCreateObjectFn LoadComponent(const char* moduleName);

// Asks the module for the interface id through a creator of type CKvBaseCreator<T>. Returns an
// owned reference or null; a missing module or failing factory traces
// "Failed to Load lib (Err=0x%x) %S", a wrong creator, id or null interface traces nothing.
template <class T>
T* CreateComponent(const char* moduleName, std::uint32_t interfaceId) {
  IKvCreator* creator = nullptr;
  ResultCode code = 0;
  KvCreateObjectFn create = LoadComponent(moduleName);
  if (create == nullptr) {
    code = KV_AGENT_RESULT(ErrModuleLoad);
  } else {
    code = create(KvCreatorVersion, interfaceId, &creator);
  }
  if (code != 0) {
    KV_TRACE(L"Failed to Load lib (Err=0x%x) %S", code, moduleName);
    return nullptr;
  }
  T* result = nullptr;
  // The creator comes from another module: the checked cast compares class names.
  if (auto* typed = dynamic_cast<CKvBaseCreator<T>*>(creator)) {
    if (typed->GetInterfaceId() == interfaceId) result = typed->GetInterface();
  }
  creator->Release();
  return result;
}

inline IProductEx* CreateProductEx() { return CreateComponent<IProductEx>("Utility", ProductExInterfaceId); }
inline IService* CreateServiceCtl() { return CreateComponent<IService>("Transmit", ServiceInterfaceId); }
inline ITransmit* CreateTransmit() { return CreateComponent<ITransmit>("Transmit", TransmitInterfaceId); }
inline ITransmit* CreateDispatch() { return CreateComponent<ITransmit>("Dispatch", DispatchInterfaceId); }
inline IAuthority* CreateAuthority() { return CreateComponent<IAuthority>("Utility", AuthorityInterfaceId); }
