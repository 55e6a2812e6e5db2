// Internal to KvPlatform: reads one named section of an ELF64 little-endian file, the way the event
// log finds a message file's message table.
#pragma once

#include <cstdint>
#include "platform/Win32.h"
#include "platform/eventlog/EventLogTypes.h"

namespace kv::eventlog {

// Win32 codes for a missing resource, as the resource loader reports them.
constexpr DWORD kErrorResourceDataNotFound = 1812;  // ERROR_RESOURCE_DATA_NOT_FOUND
constexpr DWORD kErrorResourceTypeNotFound = 1813;  // ERROR_RESOURCE_TYPE_NOT_FOUND

// Largest section this reader accepts; message tables are a few KiB.
constexpr std::uint64_t kMaxSectionSize = 1u << 20;

// Reads the file open on fd (the caller keeps it). Fills *bytes with the section's contents and
// returns 0, or returns, leaving *bytes empty: ERROR_BAD_FORMAT for a file that is not a regular,
// well-formed ELF64 little-endian file (every offset is checked against the file size),
// kErrorResourceTypeNotFound when no section has that name, kErrorResourceDataNotFound when the
// section has no bytes in the file or is larger than kMaxSectionSize. Sets no last error.
DWORD ReadElfSection(int fd, const char* sectionName, Bytes* bytes);

}  // namespace kv::eventlog
