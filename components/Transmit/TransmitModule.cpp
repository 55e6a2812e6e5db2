// The module's one export. Each interface it serves is one row of kInterfaces.
#include <new>

#include "components/Transmit/ServiceControl.h"
#include "components/Transmit/TransmitErrors.h"
#include "components/ipc/Transports.h"
#include "components/module/ComponentCreator.h"
#include "components/module/ModuleFactory.h"

namespace {

using kv::components::CreatorOf;

// Lets a caller create the service control object or the transmit transport by interface id,
// through one table that the closing macro takes together with the module's error codes. The
// service object is allocated with nothrow, so exhausted memory gives null, not an exception.
IService* NewServiceControl() { return new (std::nothrow) kv::transmit::ServiceControl; }

constexpr kv::components::FactoryRow kInterfaces[] = {
    {ServiceInterfaceId, &CreatorOf<IService, &NewServiceControl>},
    {TransmitInterfaceId, &CreatorOf<ITransmit, &kv::ipc::NewTransmitTransport>},
};

constexpr kv::components::FactoryErrors kErrors = {
    TransmitModuleId, TransmitErrBadArgument, TransmitErrUnknownInterface, TransmitErrNoMemory};

}  // namespace

KV_MODULE_FACTORY(kInterfaces, kErrors)
