// Internal to KvPlatform: the POSIX exit status that stands for a program's 32-bit result.
#pragma once

#include <stdint.h>

namespace kv::platform {

// A success (low 10 bits clear) exits 0. A failure exits with its low byte, or 255 where that
// byte is 0, so that no failure ever looks like success to the parent.
constexpr int ExitStatusFromResult(uint32_t result) {
  if ((result & 0x3FFu) == 0) return 0;
  uint32_t low = result & 0xFFu;
  return low != 0 ? static_cast<int>(low) : 255;
}

}  // namespace kv::platform
