#include "components/ipc/Transports.h"

#include <new>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/IpcTransport.h"

namespace kv::ipc {

ITransmit* NewTransmitTransport() {
  return new (std::nothrow)
      IpcTransport(TransportConfig{TransmitModuleId, Endpoint::Transmit, true});
}

ITransmit* NewDispatchTransport() {
  return new (std::nothrow)
      IpcTransport(TransportConfig{DispatchModuleId, Endpoint::Dispatch, false});
}

}  // namespace kv::ipc
