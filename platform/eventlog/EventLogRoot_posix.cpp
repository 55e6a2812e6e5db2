// POSIX host: the event log's files below the service-manager root.
#include "platform/eventlog/EventLogRoot.h"

#include <errno.h>
#include <sys/stat.h>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/Utf8Text.h"
#include "platform/scm/ManagerRoot.h"

namespace kv::eventlog {
namespace {

// Joins a fixed name to the service-manager root, adding a slash only when the root does not end
// in one. An empty root is passed on as an empty path, which both callers return unchanged.
PlatformString Below(const char* name, DWORD* error) {
  PlatformString path = platform::Utf8FromWide(kv::scm::ManagerRoot(error).c_str());
  if (path.empty()) return path;
  if (path.back() != '/') path.push_back('/');
  return path + name;
}

}  // namespace

PlatformString EventLogPath(DWORD* error) { return Below("eventlog", error); }

PlatformString EventSourcesDirectory(bool create, DWORD* error) {
  PlatformString path = Below("eventsources", error);
  if (path.empty() || !create) return path;
  // A folder that already exists counts as success, so repeated calls with create set are fine.
  // mkdir makes only this last folder; the root itself must exist.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = platform::Win32ErrorFromErrno(errno);
    return PlatformString();
  }
  return path;
}

}  // namespace kv::eventlog
