// POSIX host: the manager's environment, built from the account and the root, never inherited.
#include "platform/scm/ManagerEnvironment.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include "platform/scm/ScmPaths.h"

namespace kv::scm {
namespace {

// Builds the environment in layers: account values first, then the root's settings, then
// KV_SCM_ROOT. Each later layer goes through MergeVariables, so it replaces a name set earlier and
// appends a new one. The settings file can therefore change PATH or HOME, but not KV_SCM_ROOT.
constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

std::string NameOf(const std::string& variable) { return variable.substr(0, variable.find('=')); }

std::vector<std::string> AccountBasics() {
  std::vector<std::string> basics = {std::string("PATH=") + kDefaultPath, "LANG=C.UTF-8"};
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // The fields of entry point into buffer, so they are copied while it is alive. If the lookup
  // fails or finds no account, only PATH and LANG are returned.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    basics.push_back(std::string("HOME=") + entry.pw_dir);
    basics.push_back(std::string("USER=") + entry.pw_name);
    basics.push_back(std::string("LOGNAME=") + entry.pw_name);
    basics.push_back(std::string("SHELL=") + entry.pw_shell);
  }
  return basics;
}

// Lines NAME=VALUE; blank lines and lines starting with '#' are skipped.
std::vector<std::string> RootSettings(const std::string& root) {
  std::vector<std::string> settings;
  std::ifstream file(ManagerEnvironmentPath(root));
  for (std::string line; std::getline(file, line);) {
    // A line needs a name: "=x" is dropped, while "NAME=" is kept with an empty value.
    if (line.empty() || line[0] == '#' || line.find('=') == std::string::npos || line[0] == '=') {
      continue;
    }
    settings.push_back(line);
  }
  return settings;
}

}  // namespace

void MergeVariables(std::vector<std::string>* environment,
                    const std::vector<std::string>& additions) {
  for (const std::string& addition : additions) {
    std::string name = NameOf(addition);
    bool replaced = false;
    // The search runs on after a match, so a name present twice gets the new value in both places.
    for (std::string& existing : *environment) {
      if (NameOf(existing) == name) {
        existing = addition;
        replaced = true;
      }
    }
    if (!replaced) environment->push_back(addition);
  }
}

std::vector<std::string> ManagerEnvironment(const std::string& root) {
  std::vector<std::string> environment = AccountBasics();
  MergeVariables(&environment, RootSettings(root));
  MergeVariables(&environment, {"KV_SCM_ROOT=" + root});
  return environment;
}

}  // namespace kv::scm
