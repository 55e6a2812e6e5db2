// POSIX: endpoints are sockets in a private directory.
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "components/ipc/Endpoint.h"
#include "components/ipc/IpcErrors.h"

namespace kv::ipc {
namespace {

// Creates each missing component with mode 0700; existing ones are left as they are.
bool MakeDirectories(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Another user, or group and other access, would let a stranger replace or reach our sockets.
bool IsPrivateDirectory(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

ResultCode ResolveEndpoint(std::uint32_t moduleId, Endpoint endpoint, std::string* address) {
  std::string dir = IpcDirectoryFrom(std::getenv("KV_IPC_DIR"), std::getenv("KV_SCM_ROOT"),
                                     std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir[0] != '/') return KV_RESULT(moduleId, 0, IpcErrEndpointDir);
  if (!MakeDirectories(dir) || !IsPrivateDirectory(dir)) {
    return KV_RESULT(moduleId, 0, IpcErrEndpointDir);
  }
  std::string path = dir + "/" + EndpointName(endpoint) + ".sock";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return KV_RESULT(moduleId, 0, IpcErrEndpointDir);
  *address = path;
  return 0;
}

}  // namespace kv::ipc
