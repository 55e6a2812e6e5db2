// Test seam of the POSIX profile writer: a probe it calls after each step of replacing a file,
// so that a test can stop the writer at an exact point instead of guessing one with a timer.
#pragma once

#include "platform/Win32.h"

namespace kv::platform {

enum class ProfileWriteStep {
  kTemporaryCreated,  // the temporary exists, empty; the target is untouched
  kTemporaryWritten,  // the temporary holds the new text, not yet flushed
  kTemporarySynced,   // the temporary is flushed to disk, not yet renamed
  kReplaced,          // the rename is done; the directory entry is not yet flushed
};

using ProfileWriteProbe = void (*)(ProfileWriteStep step);

// Installs probe for every later profile write of the process (null removes it). Not for
// production use: nothing but tests sets it.
KV_PLATFORM_API void SetProfileWriteProbe(ProfileWriteProbe probe);

}  // namespace kv::platform
