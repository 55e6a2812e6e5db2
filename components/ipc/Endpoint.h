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

// What each endpoint is, one row each in the order of Endpoint; the names and the Windows
// access and server checks all come from here.
struct EndpointFacts {
  Endpoint endpoint;
  const char* name;        // in the socket's or pipe's name
  bool servedByService;    // a client checks that the server is the service itself (Windows)
  bool admitsInteractive;  // the interactive user may connect; else the worker's identity only
};

inline constexpr EndpointFacts kEndpoints[] = {
    {Endpoint::Transmit, "transmit", true, true},
    {Endpoint::Dispatch, "dispatch", true, false},
    {Endpoint::Worker, "worker", false, false},
};

constexpr const EndpointFacts& FactsOf(Endpoint endpoint) {
  return kEndpoints[static_cast<int>(endpoint)];
}

constexpr bool EndpointRowsInOrder() {
  for (int i = 0; i < static_cast<int>(sizeof(kEndpoints) / sizeof(kEndpoints[0])); ++i) {
    if (static_cast<int>(kEndpoints[i].endpoint) != i) return false;
  }
  return true;
}
static_assert(EndpointRowsInOrder(), "kEndpoints has one row per Endpoint, in its order");

inline const char* EndpointName(Endpoint endpoint) { return FactsOf(endpoint).name; }

// The row whose endpoint's host address (see ResolveEndpoint) this is; null for none.
const EndpointFacts* FactsOfAddress(const std::string& address);

// The directory rule above as a pure function of the environment's values (null when unset).
std::string IpcDirectoryFrom(const char* ipcDir, const char* scmRoot, const char* xdgStateHome,
                             const char* home);

// The endpoint's host address (socket path or pipe name). On POSIX the directory is created
// (mode 0700) when missing and refused, with IpcErrEndpointDir, when it is not a directory owned by
// this user with no access for group or others, or when the path is too long for a socket.
ResultCode ResolveEndpoint(std::uint32_t moduleId, Endpoint endpoint, std::string* address);

}  // namespace kv::ipc
