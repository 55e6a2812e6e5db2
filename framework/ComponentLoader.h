// Loads component modules by name and obtains typed interfaces from them. Modules are never
// unloaded once their factory has been found: every call loads the module again and the system
// counts the loads.
#pragma once

#include <cstdint>

#include "framework/ComponentInterfaces.h"
#include "framework/CreatorProtocol.h"
#include "framework/ModuleFactory.h"
#include "framework/Trace.h"

// Asks the module for the interface id through a creator of type CKvBaseCreator<T>. Returns an
// owned reference or null; a missing module or failing factory (a null creator with the result 0
// included) traces "Failed to Load lib (Err=0x%x) %S", a wrong creator, id or null interface
// traces nothing.
template <class T>
T* CreateComponent(const char* moduleName, std::uint32_t interfaceId) {
  FactoryCall call;
  KvCreateObjectFn create = LoadComponent(moduleName);
  if (create == nullptr) {
    call.code = KV_AGENT_RESULT(ErrModuleLoad);
    call.failed = true;
  }
  T* result = call.failed ? nullptr : TakeInterface<T>(create, interfaceId, &call);
  if (call.failed) KV_TRACE(L"Failed to Load lib (Err=0x%x) %S", call.code, moduleName);
  return result;
}

inline IProductEx* CreateProductEx() {
  return CreateComponent<IProductEx>("Utility", ProductExInterfaceId);
}
inline IService* CreateServiceCtl() {
  return CreateComponent<IService>("Transmit", ServiceInterfaceId);
}
inline ITransmit* CreateTransmit() {
  return CreateComponent<ITransmit>("Transmit", TransmitInterfaceId);
}
inline ITransmit* CreateDispatch() {
  return CreateComponent<ITransmit>("Dispatch", DispatchInterfaceId);
}
inline IAuthority* CreateAuthority() {
  return CreateComponent<IAuthority>("Utility", AuthorityInterfaceId);
}
