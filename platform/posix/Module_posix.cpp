// POSIX host: loading modules with dlopen. One HMODULE per loaded file, counted as on Windows;
// the file is dlclose()d when the count returns to zero.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/posix/LoadedModule.h"
#include "platform/posix/Utf8Text.h"

namespace kv::platform {
namespace {

// A dlopen handle names the loaded file, whatever path reached it.
class ModuleRegistry {
 public:
  std::mutex mutex;
  std::map<void*, HANDLE, std::less<void*>, MallocAllocator<std::pair<void* const, HANDLE>>>
      byLibrary;
};

ModuleRegistry& TheRegistry() {
  alignas(ModuleRegistry) static unsigned char storage[sizeof(ModuleRegistry)];
  static ModuleRegistry* registry = new (storage) ModuleRegistry();
  return *registry;
}

bool ReadElfHeader(const char* path, ElfW(Ehdr) & header) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool complete = read(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header);
  close(fd);
  return complete && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
}

// A shared object for this machine, judged against the running executable's own header.
bool IsLoadableImage(const char* path) {
  ElfW(Ehdr) image, self;
  if (!ReadElfHeader(path, image) || image.e_type != ET_DYN) return false;
  if (!ReadElfHeader("/proc/self/exe", self)) return true;
  return image.e_ident[EI_CLASS] == self.e_ident[EI_CLASS] &&
         image.e_ident[EI_DATA] == self.e_ident[EI_DATA] && image.e_machine == self.e_machine;
}

// Windows' answers: not an image of this machine, an import missing, a dependency missing.
DWORD LoadFailure(const char* path, const char* reason) {
  if (!IsLoadableImage(path)) return ERROR_BAD_EXE_FORMAT;
  if (reason && std::strstr(reason, "undefined symbol")) return ERROR_PROC_NOT_FOUND;
  return ERROR_MOD_NOT_FOUND;
}

HMODULE RegisterLoad(void* library, const PlatformString& path) {
  ModuleRegistry& registry = TheRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  auto found = registry.byLibrary.find(library);
  if (found != registry.byLibrary.end()) {
    Lookup<ModuleObject>(found->second, ObjectKind::Module)->loads++;
    HMODULE module = found->second;
    lock.unlock();
    dlclose(library);  // the registry's one dlopen reference stands for all the loads
    return module;
  }
  HMODULE module = InsertHandle(MakeObject<ModuleObject>(library, WideFromUtf8(path)));
  if (module) {
    try {
      registry.byLibrary.emplace(library, module);
    } catch (const std::bad_alloc&) {
      RemoveHandle(module, ObjectKind::Module);
      module = nullptr;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  lock.unlock();
  if (!module) dlclose(library);
  return module;
}

bool ExportedBy(void* library, void* symbol) {
  link_map* owner = nullptr;
  link_map* module = nullptr;
  Dl_info info;
  if (!dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP)) return false;
  if (dlinfo(library, RTLD_DI_LINKMAP, &module) != 0) return false;
  return owner == module;
}

}  // namespace
}  // namespace kv::platform

using kv::platform::Lookup;
using kv::platform::ModuleObject;
using kv::platform::ObjectKind;

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  kv::platform::PlatformString path = kv::platform::FindModuleFile(lpLibFileName);
  if (path.empty()) return nullptr;
  // RTLD_LOCAL: one module's symbols never satisfy another's imports, as with DLLs.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    SetLastError(kv::platform::LoadFailure(path.c_str(), dlerror()));
    return nullptr;
  }
  return kv::platform::RegisterLoad(library, path);
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryA(kv::platform::Utf8FromWide(lpLibFileName).c_str());
}

BOOL FreeLibrary(HMODULE hLibModule) {
  kv::platform::ModuleRegistry& registry = kv::platform::TheRegistry();
  void* unload = nullptr;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto module = Lookup<ModuleObject>(hLibModule, ObjectKind::Module);
    if (!module) return FALSE;
    if (--module->loads == 0) {
      unload = module->library;
      registry.byLibrary.erase(unload);
      kv::platform::RemoveHandle(hLibModule, ObjectKind::Module);
    }
  }
  // Outside the lock: the module's destructors may load or free modules themselves.
  if (unload) dlclose(unload);
  return TRUE;
}

// Only the module's own exports count, not those of the libraries it depends on; ordinals do
// not exist here.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  auto module = Lookup<ModuleObject>(hModule, ObjectKind::Module);
  if (!module) return nullptr;
  if (reinterpret_cast<uintptr_t>(lpProcName) <= 0xFFFF) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(module->library, lpProcName);
  if (!symbol || !kv::platform::ExportedBy(module->library, symbol)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}
