// Starting a child process from a test: the one posix_spawn set-up the tests share.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::test {

struct ChildCommand {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> argv;  // empty: {program}
  // None: this process's own.
  std::optional<std::vector<std::string>> environment;
  // Set up in this order in the child: {target, source}, source -1 for /dev/null. A later entry
  // may name an earlier target as its source.
  std::vector<std::pair<int, int>> descriptors;
  std::string directory;  // where the child starts; empty: this process's current directory
};

// Starts the child; 0 and its pid, or the errno of the failure.
int StartChild(const ChildCommand& launch, pid_t* pid);

// This process's environment with the given variables added after it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added);

}  // namespace kv::test
