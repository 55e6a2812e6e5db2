// Path helpers for the 260-character buffers that hold the executable's path.
#pragma once

#include "framework/ResultCode.h"

constexpr unsigned kPathCapacity = 260;

// Cuts the path right after its last backslash or slash; without one it becomes empty.
void StripFileName(wchar_t* path);

// Ends the path with a separator unless it has one; fails, leaving it unchanged, when the
// separator would not fit in kPathCapacity characters with the terminator.
ResultCode AppendBackslash(wchar_t* path);
