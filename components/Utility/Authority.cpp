// IAuthority::OpenProcessByName over the process snapshot.
#include "components/Utility/Authority.h"

#include <vector>

#include "components/Utility/ProcessList.h"
#include "components/Utility/UtilityErrors.h"

namespace kv::utility {

ResultCode Authority::OpenProcessByName(HANDLE* process, const wchar_t* imageName) {
  if (process == nullptr || imageName == nullptr || imageName[0] == L'\0') {
    return KV_UTILITY_RESULT(UtilityErrBadArgument);
  }
  try {
    std::vector<DWORD> candidates;
    if (!FindProcessesByImageName(imageName, &candidates)) {
      return KV_UTILITY_RESULT(UtilityErrProcessList);
    }
    if (candidates.empty()) return KV_UTILITY_RESULT(UtilityErrProcessNotFound);
    // A candidate may have ended since the scan, or belong to someone we may not open: try the
    // next.
    for (DWORD pid : candidates) {
      HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
      if (opened != nullptr) {
        *process = opened;
        return 0;
      }
    }
    return KV_UTILITY_RESULT(UtilityErrOpenProcess);
  } catch (...) {
    return KV_UTILITY_RESULT(UtilityErrNoMemory);
  }
}

}  // namespace kv::utility
