// POSIX host: the paths of the executable, of loaded modules and of the platform library.
#include <dlfcn.h>
#include <stdlib.h>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/LoadedModule.h"
#include "platform/posix/Utf8Text.h"
#include "platform/posix/WideBuffer.h"

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  kv::platform::PlatformWString path;
  if (!hModule) {
    kv::platform::PlatformString executable = kv::platform::ExecutablePath();
    if (executable.empty()) return 0;
    // A path changed by its conversion would name another file (or none): an executable whose
    // path is not UTF-8 has no wide path here, as every wide name of the layer is UTF-8 on disk.
    if (!kv::platform::WideFromUtf8Exactly(executable, &path)) return 0;
  } else {
    auto module =
        kv::platform::Lookup<kv::platform::ModuleObject>(hModule, kv::platform::ObjectKind::Module);
    if (!module) return 0;
    path = module->path;
  }
  return kv::platform::CopyTruncating(path, lpFilename, nSize);
}

// The platform library stands where the system's own libraries stand on Windows: it is the
// directory this very code was loaded from.
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&GetSystemDirectoryW), &info) || !info.dli_fname) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  char* library = realpath(info.dli_fname, nullptr);
  if (!library) {
    kv::platform::SetLastErrorFromErrno();
    return 0;
  }
  kv::platform::PlatformString directory(library);
  free(library);
  size_t separator = directory.rfind('/');
  directory.resize(separator == 0 ? 1 : separator);
  kv::platform::PlatformWString wide;
  if (!kv::platform::WideFromUtf8Exactly(directory, &wide)) return 0;
  return kv::platform::CopyOrRequiredSize(wide, lpBuffer, uSize);
}
