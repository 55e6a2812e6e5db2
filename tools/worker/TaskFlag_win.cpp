// Windows: the flag lies in the directory KV_IPC_DIR names, or in the current one.
#include <windows.h>

#include <cstdlib>

#include "tools/worker/TaskFlag.h"

namespace kv::worker {

std::string TaskFlagPath(const std::string&) {
  const char* dir = std::getenv("KV_IPC_DIR");
  if (dir == nullptr || dir[0] == '\0') return "task-running";
  std::string path = dir;
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  return path + "task-running";
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace kv::worker
