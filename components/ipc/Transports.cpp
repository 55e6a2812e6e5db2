// The transports, one row each: the module whose codes it gives, the endpoint mode 1 listens
// on, whether mode 0 reaches the worker's command endpoint, and how its connections are served.
#include "components/ipc/Transports.h"

#include <new>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/IpcTransport.h"

namespace kv::ipc {
namespace {

constexpr TransportConfig kTransports[] = {
    {TransmitModuleId, Endpoint::Transmit, true, PeerConnection::Serving::Inline},
    {DispatchModuleId, Endpoint::Dispatch, false, PeerConnection::Serving::SideBySide},
};

}  // namespace

ITransmit* NewTransport(Endpoint endpoint) {
  for (const TransportConfig& config : kTransports) {
    if (config.relayEndpoint == endpoint) return new (std::nothrow) IpcTransport(config);
  }
  return nullptr;
}

}  // namespace kv::ipc
