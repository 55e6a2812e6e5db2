// Module ids and error numbers of the IPC transports. A code is KV_RESULT(moduleId, 0, number)
// with the id of the module or program whose transport detected the failure: TransmitModuleId,
// DispatchModuleId, or a peer's own WorkerModuleId, RelayClientModuleId, TestClientModuleId.
#pragma once

#include <cstdint>

#include "framework/ModuleIds.h"

namespace kv::ipc {

using ::DispatchModuleId;
using ::TransmitModuleId;

// The IPC range of framework/ModuleIds.h, apart from the Transmit module's service errors.
enum IpcError : std::uint32_t {
  IpcErrBadArgument = 0x201,       // null buffer with a non-zero size, unknown mode, reserved not 0
  IpcErrNotOpen = 0x202,           // Send before Open or after Close
  IpcErrAlreadyOpen = 0x203,       // Open on a transport that is open
  IpcErrUnsupportedMode = 0x204,   // a mode this module does not offer (mode 0 on Dispatch)
  IpcErrTooLarge = 0x205,          // a request over the maximum payload
  IpcErrNoPeer = 0x206,            // relay Send while no peer has attached
  IpcErrPeerAbsent = 0x207,        // nobody listens on the endpoint (the worker is not running)
  IpcErrConnectionLost = 0x208,    // the peer hung up or broke the framing before it replied
  IpcErrClosed = 0x209,            // the transport was closed while the Send waited
  IpcErrEndpointDir = 0x20A,       // the endpoint directory is unsafe, unusable or too long a path
  IpcErrEndpointBusy = 0x20B,      // another live listener holds the endpoint
  IpcErrListen = 0x20C,            // the endpoint cannot be created
  IpcErrResources = 0x20D,         // a thread or buffer cannot be had
  IpcErrBusy = 0x20E,              // the endpoint is there but took no connection in the bound
  IpcErrInCallback = 0x20F,        // Close called from the transport's own callback
  IpcErrNoHandler = 0x210,         // a request reached a connection that takes none
  IpcErrPeerRefused = 0x211,       // the listening side is not the same user or root
  IpcErrTimedOut = 0x212,          // the peer did not reply within the call's deadline
  IpcErrUnknownInterface = 0x213,  // Dispatch's KvCreateObject: an interface id it does not serve
};

}  // namespace kv::ipc
