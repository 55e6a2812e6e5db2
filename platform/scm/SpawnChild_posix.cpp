// posix_spawn of the manager's children with their descriptors and default signals.
#include "platform/scm/SpawnChild.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace kv::scm {

// Starts one child through posix_spawn, with its descriptors, directory, session and signal state
// set before its program runs. The environment is exactly the one given; nothing of the parent's
// is added. Errors come back as the return value, and the spawn objects are destroyed whether or
// not the start succeeded.
int SpawnChild(const ChildLaunch& launch, pid_t* pid) {
  if (launch.argv.empty()) return EINVAL;
  // These arrays point into launch's strings without copying them, and a null pointer ends each.
  std::vector<char*> argv, envp;
  for (const std::string& argument : launch.argv)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  for (const std::string& variable : launch.environment)
    envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < static_cast<int>(launch.descriptors.size()); ++target) {
    const int source = launch.descriptors[target];
    if (source < 0) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
    } else {
      // The copy dup2 makes is not close-on-exec, so the target stays open in the new program.
      posix_spawn_file_actions_adddup2(&actions, source, target);
    }
  }
  if (!launch.directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, launch.directory.c_str());
  // A child starts with no signal blocked, and with the defaults for those a parent may ignore.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // The empty set has already been stored as the mask, so it can be filled for the defaults.
  // Ignored signals would otherwise stay ignored across exec.
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  int error = posix_spawn(pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace kv::scm
