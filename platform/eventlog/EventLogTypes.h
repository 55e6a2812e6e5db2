// Internal to KvPlatform: the containers of the event log. Like the rest of the layer they take
// memory from malloc, never from a program's replacement operator new (see PlatformMemory.h).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/posix/PlatformMemory.h"

namespace kv::eventlog {

using platform::PlatformString;
using platform::PlatformWString;
using Bytes = std::vector<std::uint8_t, platform::MallocAllocator<std::uint8_t>>;
using StringList = std::vector<PlatformString, platform::MallocAllocator<PlatformString>>;
using WideStringList = std::vector<PlatformWString, platform::MallocAllocator<PlatformWString>>;

// Decimal text of value, without operator new.
PlatformString Decimal(std::uint64_t value);
PlatformWString WideDecimal(std::uint64_t value);

}  // namespace kv::eventlog
