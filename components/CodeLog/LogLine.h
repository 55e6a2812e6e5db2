// The text of one log line:
//   "2026-12-18 11:04:44.123 [1234:1240] L1 6000 <message>\n"
// local time, process and thread id, level, module tag in hexadecimal, then the rendered format
// with control characters of its text escaped; at most kMaxLineChars characters before the one
// "\n" that ends it, a longer line cut and ending in "[cut]".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "components/CodeLog/LineBuffer.h"

namespace kv::codelog {

// Bytes of a line in UTF-8: up to 4 per character (3 for UTF-16 text) and the "\n".
constexpr size_t kMaxLineBytes = kMaxLineChars * 4 + 1;

void ComposeLine(LineBuffer& line, std::uint32_t level, std::uint32_t moduleTag,
                 const wchar_t* format, va_list args);

// The line in UTF-8 with its "\n" into out (kMaxLineBytes); returns the bytes, 0 on failure.
size_t EncodeLine(const LineBuffer& line, char (&out)[kMaxLineBytes]);

}  // namespace kv::codelog
