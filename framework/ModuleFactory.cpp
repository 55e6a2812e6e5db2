// Finding a module's KvCreateObject by the module's name.
#include "framework/ModuleFactory.h"

KvCreateObjectFn LoadComponent(const char* moduleName) {
  char fileName[260] = {};
  strncpy_s(fileName, sizeof fileName, moduleName, _TRUNCATE);
  if (strncat_s(fileName, sizeof fileName, ".dll", _TRUNCATE) != 0) return nullptr;
  HMODULE module = LoadLibraryA(fileName);
  if (module == nullptr) return nullptr;
  // A generic function pointer first: the export's real type is known only by convention.
  auto create = reinterpret_cast<KvCreateObjectFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, KvCreateObjectName)));
  if (create == nullptr) FreeLibrary(module);
  return create;
}
