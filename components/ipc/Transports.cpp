// The Transmit and Dispatch transports: which endpoint each listens on and how it serves.
#include "components/ipc/Transports.h"

#include <new>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/IpcTransport.h"

namespace kv::ipc {

ITransmit* NewTransmitTransport() {
  return new (std::nothrow) IpcTransport(
      TransportConfig{TransmitModuleId, Endpoint::Transmit, true, PeerConnection::Serving::Inline});
}

ITransmit* NewDispatchTransport() {
  return new (std::nothrow) IpcTransport(TransportConfig{
      DispatchModuleId, Endpoint::Dispatch, false, PeerConnection::Serving::SideBySide});
}

}  // namespace kv::ipc
