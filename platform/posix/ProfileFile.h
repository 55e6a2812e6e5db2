// Internal to KvPlatform: the file side of private-profile files.
#pragma once

#include <string_view>

#include "platform/Win32.h"
#include "platform/posix/PlatformMemory.h"

namespace kv::platform {

// The largest profile file read or written: 1 MiB.
constexpr size_t kProfileFileCap = size_t(1) << 20;

// Reads the whole file into *text; false with *error set to the Win32 error: ERROR_FILE_NOT_FOUND
// when it is missing, ERROR_CANT_ACCESS_FILE for a symbolic link (never followed),
// ERROR_ACCESS_DENIED for a directory, ERROR_BAD_FILE_TYPE for a FIFO, device or socket (opened
// without waiting for a peer), ERROR_FILE_TOO_LARGE past kProfileFileCap.
bool ReadProfileFile(const char* path, PlatformString* text, DWORD* error);

// Replaces the regular file at path (a symbolic link is refused with ERROR_CANT_ACCESS_FILE, never
// followed, and any other kind of file as ReadProfileFile refuses it) with text, atomically: a
// temporary file beside it, written and flushed, is renamed over it, so a crash leaves the old or
// the new file, never half of one. The new file keeps the old one's mode (0644 for a new file, less
// the umask). Returns 0, or the Win32 error; on failure the old file is untouched and no temporary
// is left.
DWORD ReplaceProfileFile(const char* path, std::string_view text);

}  // namespace kv::platform
