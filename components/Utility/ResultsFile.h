// The results file: one line per reported code, "<exe base name>.results" in the log's directory
// (beside the executable, or KV_LOG_DIR):
//   2026-12-18T11:04:44Z code=0x10a06002 (279994370)
// UTC time to the second, the code in hexadecimal and in decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/ResultCode.h"

namespace kv::utility {

// The file's cap: a line that would take it past this moves it to "<name>.1" (replacing the one
// there) and starts a new file, so the newest codes are always kept.
constexpr std::uint64_t kResultsFileCap = std::uint64_t(1) << 20;

// The line for code at the current time, "\n" included.
std::string ResultLine(ResultCode code);

// Appends the line in one write; false when the file cannot be opened or written (a name planted
// in its place included).
bool AppendResultLine(ResultCode code);

enum class AppendOutcome { Written, Full, Failed };

// Host calls. Opens path through the private-file path (a link, FIFO, device, directory or another
// user's file under the name is refused, its target untouched; a new file is owner-only), and
// writes bytes in one write at the end unless that would take the file past cap (Full).
AppendOutcome AppendToFile(const std::wstring& path, const char* bytes, size_t count,
                           std::uint64_t cap);
// Renames from to to, replacing to.
bool MoveReplacing(const std::wstring& from, const std::wstring& to);

}  // namespace kv::utility
