// Where the reference modules keep their files: beside the executable, or in the directory named
// by KV_LOG_DIR, under the executable's base name ("KvAgent" for KvAgent and KvAgent.exe).
#pragma once

#include <string>

namespace kv::components {

// "<log directory><separator><executable base name><suffix>", e.g. ".../bin/KvAgent.log" for
// suffix ".log"; empty when the executable's path cannot be read.
std::wstring LogFilePath(const wchar_t* suffix);

}  // namespace kv::components
