// Matching a process's image name the way Windows compares file names: without regard to case,
// on the file name part only.
#pragma once

#include <string_view>

namespace kv::utility {

// The part after the last '/' or '\' (argv[0] of a Wine process is a Windows path).
std::wstring_view FileNamePart(std::wstring_view path);

// True when the file name part of candidate is imageName, compared without regard to case.
bool ImageNameMatches(std::wstring_view candidate, std::wstring_view imageName);

}  // namespace kv::utility
