// The posix_spawn set-up behind StartChild.
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>

// Turns a ChildCommand into the null-terminated arrays and ordered descriptor actions that
// posix_spawn takes, with this process's environ as the default environment.
extern char** environ;

namespace kv::test {

namespace {

// The pointers borrow the strings' storage, so words must outlive the result unchanged; two words
// give three pointers, the last null.
std::vector<char*> Pointers(const std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (const std::string& word : words) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int StartChild(const ChildCommand& launch, pid_t* pid) {
  const std::vector<std::string> words =
      launch.argv.empty() ? std::vector{launch.program} : launch.argv;
  std::vector<char*> argv = Pointers(words);
  std::vector<char*> envp;
  if (launch.environment) envp = Pointers(*launch.environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [target, source] : launch.descriptors) {
    if (source < 0) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, source, target);
    }
  }
  if (!launch.directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, launch.directory.c_str());
  char* const* environment = launch.environment ? envp.data() : environ;
  const bool onPath = launch.program.find('/') == std::string::npos;
  int error =
      onPath
          ? posix_spawnp(pid, launch.program.c_str(), &actions, nullptr, argv.data(), environment)
          : posix_spawn(pid, launch.program.c_str(), &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Added entries replace nothing: a name already set appears twice, the inherited one first.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.insert(environment.end(), added.begin(), added.end());
  return environment;
}

}  // namespace kv::test
