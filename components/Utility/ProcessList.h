// The running processes whose image name is imageName (compared without regard to case).
#pragma once

#include <string_view>
#include <vector>

#include "platform/Win32.h"

namespace kv::utility {

// False when the system's list of processes cannot be read.
bool FindProcessesByImageName(std::wstring_view imageName, std::vector<DWORD>* processIds);

}  // namespace kv::utility
