// Internal to KvPlatform: Windows share modes between the layer's opens of one file, in this
// process and in others. Each open holds shared open-file-description locks, far beyond any
// data, on one byte for each kind of access it has (read, write, delete) and one for each kind
// it does not share; a new open is refused when it wants an access that a holder does not share,
// or does not share an access that a holder has, as CreateFileW refuses with
// ERROR_SHARING_VIOLATION.
#pragma once

#include "platform/Win32.h"

namespace kv::platform {

// Takes the share-mode locks for an open of fd's file with this access and share mode. Returns
// a descriptor that holds them (close it to let them go), or -1: with *error
// ERROR_SHARING_VIOLATION when a holder conflicts, or with *error 0 when the file cannot carry
// the locks (a file this user may not write) or the open has no read, write or delete access;
// then nothing is enforced for this open.
int HoldShareMode(int fd, DWORD access, DWORD share, DWORD* error);
// The same for the file at path, as an open by path would; -1 with *error 0 when the file is
// missing.
int HoldShareModeOfPath(const char* path, DWORD access, DWORD share, DWORD* error);

}  // namespace kv::platform
