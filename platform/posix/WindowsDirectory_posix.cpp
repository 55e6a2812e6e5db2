// POSIX host: the Windows directory's stand-in. Windows keeps machine-wide files there; here the
// machine is the service manager's private root, so its stand-in lies below that root.
#include "platform/posix/Utf8Text.h"
#include "platform/posix/WideBuffer.h"
#include "platform/scm/ScmPaths.h"

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  DWORD error = 0;
  std::string root = kv::scm::ManagerRootPath(&error);
  if (error == 0) {
    root += "/windows";
    error = kv::scm::EnsurePrivateDirectory(root);
  }
  if (error != 0) {
    SetLastError(error);
    return 0;
  }
  return kv::platform::CopyOrRequiredSize(kv::platform::WideFromUtf8(root), lpBuffer, uSize);
}
