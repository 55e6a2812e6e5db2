// Internal to KvPlatform: what the module calls share — the module object behind an HMODULE and
// the places a bare module name is looked for.
#pragma once

#include "platform/posix/HandleTable.h"
#include "platform/posix/PlatformMemory.h"

namespace kv::platform {

class ModuleObject : public KernelObject {
 public:
  ModuleObject(void* library, PlatformWString path)
      : KernelObject(ObjectKind::Module), library(library), path(std::move(path)) {}
  void* const library;         // from dlopen
  const PlatformWString path;  // full path, as GetModuleFileNameW reports it
  unsigned loads = 1;          // guarded by the module registry's lock
};

// The full path of the running executable; empty with the last error set when it is unknown.
PlatformString ExecutablePath();
// Where a module file of that name is loaded from: a name with a '/' as given (made absolute),
// a bare name from the executable's directory, else from the SetDllDirectoryW directory, or from
// the places SetDefaultDllDirectories chose.
// Empty with ERROR_MOD_NOT_FOUND when there is no such file.
PlatformString FindModuleFile(const char* name);

}  // namespace kv::platform
