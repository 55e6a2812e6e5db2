// The results file: one line per reported code, "<exe base name>.results" in the log's directory
// (beside the executable, or KV_LOG_DIR):
//   2026-12-18T11:04:44Z code=0x10a06002 (279994370)
// UTC time to the second, the code in hexadecimal and in decimal.
#pragma once

#include <cstddef>
#include <string>

#include "framework/ResultCode.h"

namespace kv::utility {

// The line for code at the current time, "\n" included.
std::string ResultLine(ResultCode code);

// Appends the line in one write; false when the file cannot be opened or written.
bool AppendResultLine(ResultCode code);

// Host calls: opens path for appending (creating it), writes bytes in one write, closes it.
bool AppendToFile(const std::wstring& path, const char* bytes, size_t count);

}  // namespace kv::utility
