// The root directory of the service manager on POSIX hosts: registry, monitors' sockets and
// state, event log. Shared by the service API and the event log.
#pragma once

#include <string>

#include "platform/Win32.h"

namespace kv::scm {

// KV_SCM_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/kvscm; created with mode 0700 when
// missing. Empty on failure, with *error set: ERROR_ACCESS_DENIED when the directory is not
// owned by this user or is open to group or others, ERROR_DIRECTORY when the path exists and is
// not a directory or a component of it is a file, ERROR_PATH_NOT_FOUND when no root can be
// named (neither variable set), else the mapped errno of the failing call. *error is 0 on
// success. error may be null.
KV_PLATFORM_API std::wstring ManagerRoot(DWORD* error);

}  // namespace kv::scm
