// What a 32-bit code says, as lines for a person: a result code's line, module, flags and
// number; a Win32 error number (no line, no module), an exception code or an HRESULT otherwise.
#pragma once

#include <cstdint>
#include <string>

namespace kv::kvcode {

// Reads "0x10C06100", "281043200" or cmd's signed "-1073741819"; false for anything else.
bool ParseCode(const std::string& text, std::uint32_t* code);

// One or more lines, each ending in '\n'.
std::string DescribeCode(std::uint32_t code);

}  // namespace kv::kvcode
