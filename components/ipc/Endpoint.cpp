// Which endpoint an address names, and where their directory is, shared by both hosts.
#include "components/ipc/Endpoint.h"

namespace kv::ipc {

// Recognises an endpoint by the end of its address and derives the IPC directory from the settings
// passed in. Both work on their arguments alone and do not check that anything exists on the host.
const EndpointFacts* FactsOfAddress(const std::string& address) {
  auto endsWith = [&address](const std::string& end) {
    return address.size() > end.size() &&
           address.compare(address.size() - end.size(), end.size(), end) == 0;
  };
  for (const EndpointFacts& facts : kEndpoints) {
    std::string name = facts.name;
    if (endsWith("." + name) || endsWith("/" + name + ".sock")) return &facts;  // pipe, socket
  }
  return nullptr;
}

std::string IpcDirectoryFrom(const char* ipcDir, const char* scmRoot, const char* xdgStateHome,
                             const char* home) {
  auto set = [](const char* value) { return value != nullptr && value[0] != '\0'; };
  // Taken as it stands, while the other choices get "/ipc" appended: a home of "/home/u" alone
  // gives "/home/u/.local/state/kvscm/ipc". An empty value counts as unset.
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
