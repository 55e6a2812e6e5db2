// The system's text for a Win32 error number: FormatMessage on Windows, a table of the errors
// the platform layer reports on POSIX hosts.
#pragma once

#include <cstdint>
#include <string>

namespace kv::kvcode {

// Empty when the number is not a Win32 error the host knows.
std::string Win32ErrorText(std::uint32_t error);

}  // namespace kv::kvcode
