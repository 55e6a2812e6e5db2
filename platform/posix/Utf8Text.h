// Internal to KvPlatform: conversions for paths and names that cross into POSIX calls, into
// malloc-backed strings (see PlatformMemory.h) so that no conversion touches operator new.
#pragma once

#include <string_view>

#include "platform/posix/PlatformMemory.h"

namespace kv::platform {

PlatformString Utf8FromWide(const wchar_t* text);
// Invalid sequences become U+FFFD.
PlatformWString WideFromUtf8(std::string_view text);
// For a name that must lead back to the same file: false, with the last error
// ERROR_NO_UNICODE_TRANSLATION, when text is not valid UTF-8 (no lossy conversion is made).
bool WideFromUtf8Exactly(std::string_view text, PlatformWString* wide);

}  // namespace kv::platform
