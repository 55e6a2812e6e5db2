// Makes control characters visible, so that no text in a line can end it or start a forged one:
// "\r" "\n" "\t" become \r \n \t, every other C0 character, DEL and C1 character \xNN, and
// U+2028/U+2029 \u2028/\u2029. Everything else is kept as it is.
#pragma once

#include <cstddef>

#include "components/CodeLog/LineBuffer.h"

namespace kv::codelog {

// Appends length characters of text (SIZE_MAX: up to its terminator), escaped; all length
// characters must be readable. An escape that does not fit whole is left out and the line marked
// cut.
void AppendEscaped(LineBuffer& line, const wchar_t* text, size_t length);

// Appends the text from text up to the first stop character or end, escaped as AppendEscaped
// does, in one pass; returns where it stopped (at that character, or end).
const wchar_t* AppendEscapedUntil(LineBuffer& line, const wchar_t* text, const wchar_t* end,
                                  wchar_t stop);

// Escapes text (up to its terminator, or length readable characters) into out, which holds capacity
// characters (capacity > 0): at most capacity - 1 and a terminator. Returns the characters
// written; *complete says whether all of text fit.
size_t EscapeInto(wchar_t* out, size_t capacity, const wchar_t* text, size_t length,
                  bool* complete);

}  // namespace kv::codelog
