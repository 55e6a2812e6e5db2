// Loading DbgHelp.dll's MiniDumpWriteDump by full path.
#include "tests/unit/dbghelp/DebugHelpLibrary.h"

// Finds MiniDumpWriteDump in the system directory's DbgHelp.dll and uses it to dump the current
// process into a newly created file. WriteDumpFile looks the function up on each call and returns
// FALSE if the lookup or the file creation fails.
MiniDumpWriteDumpFn LoadMiniDumpWriteDump() {
  wchar_t path[MAX_PATH] = {};
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  // A result of MAX_PATH or more is the size needed, not a length written, so path holds no
  // directory then.
  if (length == 0 || length >= MAX_PATH) return nullptr;
  wcsncat_s(path, MAX_PATH, L"/DbgHelp.dll", _TRUNCATE);
  HMODULE module = LoadLibraryW(path);  // kept loaded: the tests call it many times
  if (module == nullptr) return nullptr;
  return reinterpret_cast<MiniDumpWriteDumpFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "MiniDumpWriteDump")));
}

BOOL WriteDumpFile(const std::string& path, DWORD threadId, EXCEPTION_POINTERS* pointers) {
  MiniDumpWriteDumpFn write = LoadMiniDumpWriteDump();
  if (write == nullptr) return FALSE;
  wchar_t widePath[1024] = {};
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, widePath, 1024);
  HANDLE file = CreateFileW(widePath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  MINIDUMP_EXCEPTION_INFORMATION information = {threadId, pointers, FALSE};
  BOOL written = write(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                       pointers != nullptr ? &information : nullptr, nullptr, nullptr);
  // CloseHandle may change the last error, so the dump call's own is saved and put back.
  DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return written;
}
