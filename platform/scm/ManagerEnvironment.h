// Internal to KvPlatform: the environment the manager gives the processes it starts, as the
// SCM gives services the system's environment and not that of whoever asked for the start.
#pragma once

#include <string>
#include <vector>

namespace kv::scm {

// NAME=VALUE strings: the account's basics (HOME, USER, LOGNAME, SHELL from the account
// database, a fixed PATH and LANG), then the lines of the root's `environment` file, then
// KV_SCM_ROOT. Nothing of the calling process's environment.
std::vector<std::string> ManagerEnvironment(const std::string& root);

// Sets each NAME=VALUE of additions in environment, replacing an earlier value of the name.
void MergeVariables(std::vector<std::string>* environment,
                    const std::vector<std::string>& additions);

}  // namespace kv::scm
