// Dispatch.dll: serves the relay transport that the worker connects to.
#include "components/common/ComponentCreator.h"
#include "components/common/ModuleExport.h"
#include "components/ipc/Transports.h"

KV_MODULE_EXPORT std::uint32_t KvCreateObject(std::uint32_t version, std::uint32_t interfaceId,
                                              IKvCreator** creator) {
  if (creator == nullptr || version != KvCreatorVersion) return kv::components::KvCreateBadArgument;
  *creator = nullptr;
  if (interfaceId != DispatchInterfaceId) return kv::components::KvCreateUnknownId;
  // Leaked here, reclaimed by the creator's own Release.
  *creator = kv::components::NewCreator<ITransmit>(DispatchInterfaceId, &kv::ipc::NewDispatchTransport);
  return *creator != nullptr ? 0 : kv::components::KvCreateUnknownId;
}
