// The one way a record file is opened on POSIX hosts: the results, the log, the install marker's
// check, the event log and the service manager's status and history. A hostile local user may
// have planted anything under the name; only the owner's own regular file is ever written.
#pragma once

#include <cstdint>

#include "platform/Win32.h"

namespace kv::platform {

// open(2) of path with flags (access, O_APPEND, O_CREAT, O_TRUNC), never following a final link
// and never waiting for a FIFO's peer. A new file is created with mode 0600; an existing one keeps
// its mode and is truncated (O_TRUNC) only once it has passed the checks. Returns the descriptor,
// or -1 with *error set to:
//   ERROR_CANT_ACCESS_FILE  a symbolic link, or a file with a second hard link (its target is not
//                           touched)
//   ERROR_ACCESS_DENIED     a directory, or a file another user owns
//   ERROR_BAD_FILE_TYPE     a FIFO, device or socket
//   ERROR_FILE_TOO_LARGE    a file already larger than cap (0: no cap)
//   the mapped errno        any other failure of open(2)
KV_PLATFORM_API int OpenRecordFile(const char* path, int flags, std::uint64_t cap, DWORD* error);

// Whether the descriptor is still the file named path: a writer that waited for a lock may find
// the file rotated away under it.
KV_PLATFORM_API bool IsStillNamed(int fd, const char* path);

}  // namespace kv::platform
