// The module's one export. Each interface it serves is one row of kInterfaces.
#include <new>

#include "components/Transmit/ServiceControl.h"
#include "components/Transmit/TransmitErrors.h"
#include "components/common/ComponentCreator.h"
#include "components/common/ModuleExport.h"
#include "components/ipc/Transports.h"

namespace {

IKvCreator* MakeServiceCreator(std::uint32_t id) {
  return kv::components::NewCreator<IService>(
      id, []() -> IService* { return new (std::nothrow) kv::transmit::ServiceControl; });
}

IKvCreator* MakeTransportCreator(std::uint32_t id) {
  return kv::components::NewCreator<ITransmit>(id, &kv::ipc::NewTransmitTransport);
}

struct InterfaceEntry {
  std::uint32_t id;
  IKvCreator* (*makeCreator)(std::uint32_t id);
};

constexpr InterfaceEntry kInterfaces[] = {
    {ServiceInterfaceId, &MakeServiceCreator},
    {TransmitInterfaceId, &MakeTransportCreator},
};

}  // namespace

KV_MODULE_EXPORT std::uint32_t KvCreateObject(std::uint32_t version, std::uint32_t interfaceId,
                                              IKvCreator** creator) {
  if (creator == nullptr || version != KvCreatorVersion) {
    return KV_TRANSMIT_RESULT(TransmitErrBadArgument);
  }
  for (const InterfaceEntry& entry : kInterfaces) {
    if (entry.id != interfaceId) continue;
    try {
      // Leaked here, reclaimed by the caller's IKvCreator::Release.
      *creator = entry.makeCreator(interfaceId);
      return 0;
    } catch (const std::bad_alloc&) {
      return KV_TRANSMIT_RESULT(TransmitErrNoMemory);
    }
  }
  return KV_TRANSMIT_RESULT(TransmitErrUnknownInterface);
}
