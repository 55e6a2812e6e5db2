// Internal to KvPlatform: looks a message up in a message table, the block that a Windows
// message-table resource holds and that a POSIX executable carries in its kMessageTableSection:
//   u32 block count; per block u32 lowest id, u32 highest id, u32 offset of its first entry;
//   per entry u16 length (header included), u16 flags (1 = UTF-16LE), zero-terminated text.
// All little-endian, offsets from the table start.
#pragma once

#include <cstdint>
#include "platform/Win32.h"
#include "platform/eventlog/EventLogTypes.h"

namespace kv::eventlog {

// The ELF section that resources/MessageTableSource.py fills.
constexpr char kMessageTableSection[] = ".kvmsgtab";

constexpr DWORD kErrorMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND, as FormatMessage reports it

// Stores the text of message id in *text and returns 0; kErrorMessageNotFound when no block
// holds the id; ERROR_INVALID_DATA when the table is cut short, an offset or length points
// outside it, or the entry is not UTF-16. Never reads outside table.
DWORD FindMessage(const Bytes& table, DWORD id, PlatformWString* text);

}  // namespace kv::eventlog
