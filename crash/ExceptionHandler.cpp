// The unhandled-exception filter that writes the minidump through DbgHelp.dll.
#include "crash/ExceptionHandler.h"

#include "framework/ExecutablePath.h"
#include "framework/PrivateFile.h"
#include "framework/Trace.h"

// Goes into the dump's file name. The constructor sets it to AgentModuleId (0x06), so the file is
// dump6.dmp, and CREATE_ALWAYS makes a later crash overwrite the earlier dump.
int CExceptionHandler::nDumpNumber = 0;

namespace {

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);

// A path of 519 characters is the longest that fits with its terminator; a longer one leaves the
// directory empty.
constexpr DWORD kPathChars = 520;

// The executable's directory without a trailing separator; empty when the path cannot be had.
void ExecutableDirectory(wchar_t* directory) {
  if (!ReadExecutablePath(directory, kPathChars)) {
    directory[0] = L'\0';
    return;
  }
  wchar_t* cut = nullptr;
  // The last separator seen marks the cut, so "C:\bin\KvAgent.exe" becomes "C:\bin".
  for (wchar_t* p = directory; *p != L'\0'; ++p) {
    if (*p == kvPathSeparator) cut = p;
  }
  if (cut != nullptr) *cut = L'\0';
}

// Builds the full path in the system directory, so that a DbgHelp.dll beside the executable or in
// the current directory is not picked up. The caller frees the module.
HMODULE LoadDebugHelp() {
  wchar_t path[260] = {};
  UINT length = GetSystemDirectoryW(path, 260);
  if (length == 0 || length >= 260) return nullptr;
  wchar_t name[] = {
      kvPathSeparator, L'D', L'b', L'g', L'H', L'e', L'l', L'p', L'.', L'd', L'l', L'l', L'\0'};
  // With _TRUNCATE a name that does not fit gives a nonzero result, so a cut-off path is never
  // loaded.
  if (wcsncat_s(path, 260, name, _TRUNCATE) != 0) return nullptr;
  return LoadLibraryW(path);
}

// Returns the step result; *written tells whether the dump function reported success.
ResultCode WriteDump(HMODULE debugHelp, EXCEPTION_POINTERS* pointers, const wchar_t* directory,
                     bool* written) {
  auto writeDump = reinterpret_cast<MiniDumpWriteDumpFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(debugHelp, "MiniDumpWriteDump")));
  // This and the next early return leave *written false, so the filter passes the exception on.
  if (writeDump == nullptr) return KV_AGENT_RESULT(ErrProcMissing);
  wchar_t dumpPath[kPathChars] = {};
  _snwprintf_s(dumpPath, kPathChars, _TRUNCATE, L"%s%cdump%d.dmp", directory, kvPathSeparator,
               CExceptionHandler::nDumpNumber);
  // The dump holds thread stacks: private, and never written through a name planted in its place.
  HANDLE file = CreatePrivateFile(dumpPath, GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return KV_AGENT_RESULT(ErrCreateFile);
  // The pointers lie in this process's own memory.
  MINIDUMP_EXCEPTION_INFORMATION information = {GetCurrentThreadId(), pointers, FALSE};
  *written = writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                       &information, nullptr, nullptr) != FALSE;
  // Runs whether or not the dump succeeded: 0 is returned either way, and only *written lets the
  // filter claim the exception.
  FlushFileBuffers(file);
  CloseHandle(file);
  Sleep(1500);
  return 0;
}

}  // namespace

CExceptionHandler::CExceptionHandler() {
  // Set before the filter is installed, so a crash right after finds the number in place.
  nDumpNumber = static_cast<int>(AgentModuleId);
  SetUnhandledExceptionFilter(TopLevelFilter);
}

LONG WINAPI CExceptionHandler::TopLevelFilter(EXCEPTION_POINTERS* pointers) {
  LONG retval = EXCEPTION_CONTINUE_SEARCH;
  ResultCode Ret = 0;
  wchar_t directory[kPathChars];
  ExecutableDirectory(directory);
  HMODULE debugHelp = LoadDebugHelp();
  if (debugHelp == nullptr) {
    Ret = KV_AGENT_RESULT(ErrUnavailable);
  } else {
    bool written = false;
    Ret = WriteDump(debugHelp, pointers, directory, &written);
    if (written) retval = EXCEPTION_EXECUTE_HANDLER;
    // Only now, since WriteDump calls a function inside this library.
    FreeLibrary(debugHelp);
  }
  if (IsFailure(Ret)) KV_TRACE_FAILURE(L"CExceptionHandler::TopLevelFilter", Ret);
  // Either pointer may be null, in which case the trace shows code 0.
  DWORD exceptionCode = pointers != nullptr && pointers->ExceptionRecord != nullptr
                            ? pointers->ExceptionRecord->ExceptionCode
                            : 0;
  KV_TRACE(L"ExceptionHandler ---> ExceptionCode=0x%x,retval=0x%x,Ret=0x%x,bShowReport=%d\n",
           exceptionCode, static_cast<DWORD>(retval), Ret, 0);
  Sleep(1000);
  if (IsFailure(Ret)) KV_TRACE_FAILURE(L"CExceptionHandler::TopLevelFilter", Ret);
  return retval;
}
