// Internal to KvPlatform: a service's image path as Windows reads it, program then arguments.
#pragma once

#include <string>
#include <vector>

namespace kv::scm {

// Splits at blanks; double quotes group blanks into one argument and are dropped. A path with
// blanks must therefore be quoted, as Windows recommends for image paths.
std::vector<std::string> SplitImageCommandLine(const std::string& commandLine);

}  // namespace kv::scm
