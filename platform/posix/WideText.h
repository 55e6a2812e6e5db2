// Internal to KvPlatform: text leaves and enters the process as UTF-8; wide strings are UTF-32.
// The sequence functions allocate nothing, for callers that must not touch operator new.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace kv::platform {

// Code points that UTF-8 cannot carry (surrogates, values above U+10FFFF) become U+FFFD.
std::string ToUtf8(std::wstring_view text);
// Invalid sequences become U+FFFD.
std::wstring FromUtf8(std::string_view text);

// Decodes the one sequence at the start of text (size > 0) into *codePoint and returns the bytes
// it took (at least 1). An ill-formed sequence yields U+FFFD and takes its maximal valid prefix,
// so a decoder built on this never reads past a NUL byte.
size_t DecodeUtf8Sequence(const char* text, size_t size, char32_t* codePoint);
// Encodes one wide character into out (room for 4 bytes) and returns the bytes written; what
// is not a code point (a surrogate, a value above U+10FFFF) is encoded as U+FFFD.
size_t EncodeUtf8(wchar_t ch, char* out);
// Whether EncodeUtf8 has to replace ch.
bool IsEncodable(wchar_t ch);

}  // namespace kv::platform
