// Internal to KvPlatform: a security descriptor here is the file mode its DACL grants.
#pragma once

#include <sys/types.h>

#include "platform/Win32.h"

namespace kv::platform {

struct SecurityDescriptor {
  static constexpr DWORD kMagic = 0x4B565344;  // "KVSD"
  DWORD magic;
  mode_t mode;
};

// The mode a new file gets from these attributes: the descriptor's, else fallback.
mode_t NewFileMode(const SECURITY_ATTRIBUTES* attributes, mode_t fallback);

}  // namespace kv::platform
