// Test seam of the transports: a probe that Send calls once its call has returned and before it
// leaves the transport, so that a test can hold a Send at that point and see Close wait for it.
#pragma once

namespace kv::ipc {

using SendProbe = void (*)();

// Installs probe for every later Send of this copy of the IPC code (null removes it). Nothing
// but tests sets it.
void SetSendProbe(SendProbe probe);

}  // namespace kv::ipc
