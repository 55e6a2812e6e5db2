// Internal to KvPlatform: conversions for paths and names that cross into POSIX calls, into
// malloc-backed strings (see PlatformMemory.h) so that no conversion touches operator new.
#pragma once

#include <string_view>

#include "platform/posix/PlatformMemory.h"

namespace kv::platform {

PlatformString Utf8FromWide(const wchar_t* text);
// Invalid sequences become U+FFFD.
PlatformWString WideFromUtf8(std::string_view text);

}  // namespace kv::platform
