// Renders an ILog::Write format with the Windows wide conventions ("%s" wide, "%S" 8-bit, "l" 32
// bits) through the platform's one formatter, one conversion at a time, so that the text of every
// string and character argument can be escaped before it enters the line. The format's own
// trailing line end is left out: the caller ends every line with exactly one "\n".
#pragma once

#include <cstdarg>

#include "components/CodeLog/LineBuffer.h"

namespace kv::codelog {

// Appends the rendered format to line; text past the line's end is cut and marked so.
void RenderMessage(LineBuffer& line, const wchar_t* format, va_list args);

}  // namespace kv::codelog
