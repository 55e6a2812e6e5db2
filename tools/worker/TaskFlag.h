// Where the worker looks for the file whose presence says that a task runs.
//   POSIX: "task-running" in the directory of the worker's endpoint socket.
//   Windows: endpoints are pipes, not files: "task-running" in the directory KV_IPC_DIR names
//   (the text that keeps the pipe names of a test apart), else in the current directory.
#pragma once

#include <string>

namespace kv::worker {

std::string TaskFlagPath(const std::string& workerAddress);
bool FileExists(const std::string& path);

}  // namespace kv::worker
