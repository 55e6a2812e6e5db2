// Windows: endpoints are local named pipes.
#include <cstdlib>

#include "components/ipc/Endpoint.h"

namespace kv::ipc {

// Builds the pipe name from text alone and creates nothing, so it returns 0 on every path.
ResultCode ResolveEndpoint(std::uint32_t, Endpoint endpoint, std::string* address) {
  std::string name = "\\\\.\\pipe\\KvAgent.";
  const char* tag = std::getenv("KV_IPC_DIR");
  if (tag != nullptr && tag[0] != '\0') {
    // A tag of C:\t/a becomes C__t_a, followed by a dot.
    for (const char* c = tag; *c != '\0'; ++c)
      name += (*c == '\\' || *c == '/' || *c == ':') ? '_' : *c;
    name += '.';
  }
  *address = name + EndpointName(endpoint);
  return 0;
}

}  // namespace kv::ipc
