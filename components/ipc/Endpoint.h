// Where the transports meet their peers. Endpoints are fixed by the module that opens them and
// never come from a peer.
//   POSIX: Unix domain stream sockets in a private directory: KV_IPC_DIR, else
//          "<service-manager root>/ipc" with the root KV_SCM_ROOT, else
//          "${XDG_STATE_HOME:-$HOME/.local/state}/kvscm" (the POSIX service manager's own rule,
//          repeated here because that code is internal to the platform library).
//   Windows: named pipes \\.\pipe\KvAgent.<name>; with KV_IPC_DIR set, its text (separators made
//          '_') goes between, \\.\pipe\KvAgent.<text>.<name>, so that tests keep apart.
#pragma once

#include <cstdint>
#include <string>

#include "framework/ResultCode.h"

namespace kv::ipc {

enum class Endpoint {
  Transmit,  // the product's front ends connect here
  Dispatch,  // the worker connects here
  Worker,    // the worker listens here for command packets
};

// "transmit", "dispatch" or "worker".
const char* EndpointName(Endpoint endpoint);

// The directory rule above as a pure function of the environment's values (null when unset).
std::string IpcDirectoryFrom(const char* ipcDir, const char* scmRoot, const char* xdgStateHome,
                             const char* home);

// The endpoint's host address (socket path or pipe name). On POSIX the directory is created
// (mode 0700) when missing and refused, with IpcErrEndpointDir, when it is not a directory owned by
// this user with no access for group or others, or when the path is too long for a socket.
ResultCode ResolveEndpoint(std::uint32_t moduleId, Endpoint endpoint, std::string* address);

}  // namespace kv::ipc
