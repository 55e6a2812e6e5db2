// The endpoints' names and where their directory is, shared by both hosts.
#include "components/ipc/Endpoint.h"

namespace kv::ipc {

const char* EndpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Transmit:
      return "transmit";
    case Endpoint::Dispatch:
      return "dispatch";
    case Endpoint::Worker:
      return "worker";
  }
  return "unknown";
}

std::string IpcDirectoryFrom(const char* ipcDir, const char* scmRoot, const char* xdgStateHome,
                             const char* home) {
  auto set = [](const char* value) { return value != nullptr && value[0] != '\0'; };
  if (set(ipcDir)) return ipcDir;
  std::string root;
  if (set(scmRoot)) {
    root = scmRoot;
  } else if (set(xdgStateHome)) {
    root = std::string(xdgStateHome) + "/kvscm";
  } else {
    root = std::string(set(home) ? home : "") + "/.local/state/kvscm";
  }
  return root + "/ipc";
}

}  // namespace kv::ipc
