// The module search's cases: where a bare name is looked for before and after
// SetDefaultDllDirectories. A text file named like a module tells a place searched (the load fails
// with ERROR_BAD_EXE_FORMAT) from one that is not (ERROR_MOD_NOT_FOUND). They run last: the
// search order they leave holds for the rest of the process.
#include <string.h>

#include "tools/probe/ProbeCases.h"

namespace kv::probe {
namespace {

constexpr char kNotAModule[] = "KvProbeText.dll";

void WriteNotAModule() {
  std::wstring path = g_directory + L"KvProbeText.dll";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, "not a module\n", 13, &written, nullptr);
  CloseHandle(file);
}

// LoadLibraryA of the text file by its bare name, with the probe's directory as the DLL directory.
Result LoadByName() {
  WriteNotAModule();
  SetDllDirectoryW(g_directory.c_str());
  SetLastError(16962);
  HMODULE module = LoadLibraryA(kNotAModule);
  DWORD error = GetLastError();
  if (module != nullptr) FreeLibrary(module);
  return Done(module != nullptr, "-", error);
}

Result SetDefaults(DWORD flags) {
  BOOL result = SetDefaultDllDirectories(flags);
  return Done(result, "-", GetLastError());
}

}  // namespace

const std::vector<Case>& ModuleCases() {
  static const std::vector<Case> cases = {
      {"module.search.standard", LoadByName},
      {"module.defaults.none", [] { return SetDefaults(0); }},
      {"module.defaults.dll-load-dir",
       [] { return SetDefaults(0x100 /* LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR */); }},
      {"module.defaults.unknown-flag",
       [] { return SetDefaults(LOAD_LIBRARY_SEARCH_SYSTEM32 | 1); }},
      {"module.search.standard-after-refusal", LoadByName},
      {"module.defaults.application-system",
       [] {
         return SetDefaults(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
       }},
      {"module.search.application-system", LoadByName},
      {"module.defaults.default-dirs",
       [] { return SetDefaults(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS); }},
      {"module.search.default-dirs", LoadByName},
  };
  return cases;
}

}  // namespace kv::probe
