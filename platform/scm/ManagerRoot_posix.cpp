// POSIX host: finding, creating and checking the manager's private root.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/WideText.h"
#include "platform/scm/ManagerRoot.h"
#include "platform/scm/ScmPaths.h"

namespace kv::scm {
namespace {

// Picks the root's path from the environment, creates what is missing, and hands the path out only
// after checking that it is a directory of this user, closed to group and others. ManagerRootPath
// runs these steps in that order and returns an empty string with an error code when one fails.
// The path functions at the end only join strings and create nothing.
std::string NamedRoot() {
  const char* explicitRoot = getenv("KV_SCM_ROOT");
  if (explicitRoot != nullptr && explicitRoot[0] != '\0') return explicitRoot;
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] != '\0') return std::string(state) + "/kvscm";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/kvscm";
  return std::string();
}

DWORD CreationError(int error) {
  // ENOTDIR: some component of the path is a file, so the root can never be a directory.
  return error == ENOTDIR ? ERROR_DIRECTORY : platform::Win32ErrorFromErrno(error);
}

// Creates every missing component; the parents as the user's umask says, the root itself 0700.
DWORD CreatePath(const std::string& path) {
  // Starting at 1 skips a leading slash: for /a/b/c the loop makes /a and /a/b, and c is left to
  // the mkdir after it.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    // EEXIST also covers a file in the way; the next mkdir then fails with ENOTDIR.
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return CreationError(errno);
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return CreationError(errno);
  return 0;
}

DWORD CheckPrivate(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a path that is itself a symbolic link ends as ERROR_DIRECTORY.
  if (lstat(path.c_str(), &info) != 0) return CreationError(errno);
  if (!S_ISDIR(info.st_mode)) return ERROR_DIRECTORY;
  // mkdir leaves the mode of an existing directory alone, hence this check: 0750 has group bits
  // within 077 and is refused.
  if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

}  // namespace

DWORD EnsurePrivateDirectory(const std::string& path) {
  // Unlike CreatePath this makes one level only, so the parent must already exist.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return CreationError(errno);
  return CheckPrivate(path);
}

std::string ManagerRootPath(DWORD* error) {
  DWORD code = 0;
  std::string root = NamedRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty()) {
    code = ERROR_PATH_NOT_FOUND;
  } else {
    code = CreatePath(root);
    if (code == 0) code = CheckPrivate(root);
  }
  if (error != nullptr) *error = code;
  return code == 0 ? root : std::string();
}

std::wstring ManagerRoot(DWORD* error) { return platform::FromUtf8(ManagerRootPath(error)); }

std::string ServicesDir(const std::string& root) { return root + "/services"; }
std::string RecordPath(const std::string& root, const std::string& key) {
  return ServicesDir(root) + "/" + key + ".svc";
}
std::string OpenHandlesPath(const std::string& root, const std::string& key) {
  return ServicesDir(root) + "/" + key + ".open";
}
std::string ManagerEnvironmentPath(const std::string& root) { return root + "/environment"; }
std::string RegistryLockPath(const std::string& root) { return root + "/registry.lock"; }
std::string RunDir(const std::string& root) { return root + "/run"; }

RunPaths RunPathsFor(const std::string& root, const std::string& key) {
  std::string base = RunDir(root) + "/" + key;
  return RunPaths{base + ".lock", base + ".sock",     base + ".status",   base + ".history",
                  base + ".out",  base + ".failures", base + ".history.1"};
}

}  // namespace kv::scm
