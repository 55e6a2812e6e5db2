// The process's global allocation functions draw zero-filled blocks from a private heap that
// the entry function creates and destroys.
#pragma once

#include "platform/Win32.h"

// Null before the entry creates the heap and after it destroys it.
extern HANDLE g_hHeap;
