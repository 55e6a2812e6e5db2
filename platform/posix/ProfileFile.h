// Internal to KvPlatform: the file side of private-profile files.
#pragma once

#include <string_view>

#include "platform/Win32.h"
#include "platform/posix/PlatformMemory.h"

namespace kv::platform {

// Reads the whole file into *text; false with *error set to errno.
bool ReadProfileFile(const char* path, PlatformString* text, int* error);

// Replaces the file at path (following a symbolic link) with text, atomically: a temporary file
// beside it, written and flushed, is renamed over it, so a crash leaves the old or the new file,
// never half of one. The new file keeps the old one's mode (0644 for a new file, less the umask).
// Returns 0, or the Win32 error; on failure the old file is untouched and no temporary is left.
DWORD ReplaceProfileFile(const char* path, std::string_view text);

}  // namespace kv::platform
