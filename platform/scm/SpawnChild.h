// Starting the manager's children (a service monitor, a service image) the one way they are
// started: chosen descriptors, default signals, an environment of the manager's choosing.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::scm {

struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> environment;
  // The child's descriptors 0, 1, 2, ...: each from the descriptor given, or /dev/null for -1.
  // A descriptor must not already have its target's number (close-on-exec would stay set).
  std::vector<int> descriptors;
  bool newSession = false;
  std::string directory;  // the child's working directory; empty keeps the parent's
};

// Starts the child; 0 and its pid, or the errno of the failure.
int SpawnChild(const ChildLaunch& launch, pid_t* pid);

}  // namespace kv::scm
