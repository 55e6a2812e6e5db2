// Windows hosts: a Toolhelp snapshot; szExeFile is the image's file name.
#include "components/Utility/ProcessList.h"  // windows.h first: tlhelp32.h builds on it

#include <tlhelp32.h>

#include "components/Utility/ImageName.h"

namespace kv::utility {

bool FindProcessesByImageName(std::wstring_view imageName, std::vector<DWORD>* processIds) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (ImageNameMatches(entry.szExeFile, imageName)) processIds->push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return true;
}

}  // namespace kv::utility
