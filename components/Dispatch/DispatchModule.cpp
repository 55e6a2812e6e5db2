// Dispatch.dll: serves the relay transport that the worker connects to.
#include "components/ipc/IpcErrors.h"
#include "components/ipc/Transports.h"
#include "components/module/ComponentCreator.h"
#include "components/module/ModuleFactory.h"

namespace {

// Maps the one interface id served here to a creator for the relay transport, and hands that table
// and this module's error codes to the factory macro that closes the file.
constexpr kv::components::FactoryRow kInterfaces[] = {
    {DispatchInterfaceId, &kv::components::CreatorOf<ITransmit, &kv::ipc::NewDispatchTransport>},
};

constexpr kv::components::FactoryErrors kErrors = {
    kv::ipc::DispatchModuleId, kv::ipc::IpcErrBadArgument, kv::ipc::IpcErrUnknownInterface,
    kv::ipc::IpcErrResources};

}  // namespace

KV_MODULE_FACTORY(kInterfaces, kErrors)
