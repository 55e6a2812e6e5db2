// POSIX: the flag lies beside the endpoint socket.
#include <sys/stat.h>

#include "tools/worker/TaskFlag.h"

namespace kv::worker {

std::string TaskFlagPath(const std::string& workerAddress) {
  return workerAddress.substr(0, workerAddress.rfind('/')) + "/task-running";
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace kv::worker
