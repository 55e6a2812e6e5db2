// The unhandled-exception filter that writes the minidump through DbgHelp.dll.
#include "crash/ExceptionHandler.h"

#include <atomic>
#include <thread>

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
  for (wchar_t* p = directory; *p != L'\0'; ++p) {
    if (kvIsPathSeparator(*p)) cut = p;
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
ResultCode WriteDump(HMODULE debugHelp, EXCEPTION_POINTERS* pointers, DWORD threadId,
                     const wchar_t* directory, bool* written) {
  auto writeDump = reinterpret_cast<MiniDumpWriteDumpFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(debugHelp, "MiniDumpWriteDump")));
  if (writeDump == nullptr) return KV_AGENT_RESULT(ErrProcMissing);
  wchar_t dumpPath[kPathChars] = {};
  _snwprintf_s(dumpPath, kPathChars, _TRUNCATE, L"%s%cdump%d.dmp", directory, kvPathSeparator,
               CExceptionHandler::nDumpNumber);
  // The dump holds thread stacks: private, and never written through a name planted in its place.
  HANDLE file = CreatePrivateFile(dumpPath, GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return KV_AGENT_RESULT(ErrCreateFile);
  // The pointers lie in this process's own memory.
  MINIDUMP_EXCEPTION_INFORMATION information = {threadId, pointers, FALSE};
  *written = writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                       &information, nullptr, nullptr) != FALSE;
  FlushFileBuffers(file);
  CloseHandle(file);
  Sleep(1500);
  return 0;
}

// The filter's work for a crash of the thread threadId: the dump, its traces, the disposition.
LONG HandleCrash(EXCEPTION_POINTERS* pointers, DWORD threadId) {
  LONG retval = EXCEPTION_CONTINUE_SEARCH;
  ResultCode Ret = 0;
  wchar_t directory[kPathChars];
  ExecutableDirectory(directory);
  HMODULE debugHelp = LoadDebugHelp();
  if (debugHelp == nullptr) {
    Ret = KV_AGENT_RESULT(ErrUnavailable);
  } else {
    bool written = false;
    Ret = WriteDump(debugHelp, pointers, threadId, directory, &written);
    if (written) retval = EXCEPTION_EXECUTE_HANDLER;
    FreeLibrary(debugHelp);
  }
  if (IsFailure(Ret)) KV_TRACE_FAILURE(L"CExceptionHandler::TopLevelFilter", Ret);
  DWORD exceptionCode = pointers != nullptr && pointers->ExceptionRecord != nullptr
                            ? pointers->ExceptionRecord->ExceptionCode
                            : 0;
  KV_TRACE(L"ExceptionHandler ---> ExceptionCode=0x%x,retval=0x%x,Ret=0x%x,bShowReport=%d\n",
           exceptionCode, static_cast<DWORD>(retval), Ret, 0);
  Sleep(1000);
  if (IsFailure(Ret)) KV_TRACE_FAILURE(L"CExceptionHandler::TopLevelFilter", Ret);
  return retval;
}

// A thread that has overflowed its stack has a few pages left, too few for loading the debug-help
// library, the dump and the traces: the stack-overflow handler hands such a crash to this thread,
// started with the handler while there is stack to spare, and waits for its answer, as
// out-of-process and handler-thread crash reporters do. Constant-initialised, so that it is ready
// before any constructor of another file runs.
class CrashHandlerThread {
 public:
  void Start() {
    requested_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (requested_ == nullptr || done_ == nullptr) return;
    try {
      std::thread([this] { Serve(); }).detach();  // lives until the process ends
      started_ = true;
    } catch (...) {
      // Without the thread an overflowed thread runs the filter itself, as far as its stack goes.
    }
  }

  bool Started() const { return started_; }

  // Hands the crash over and waits for its disposition; false when there is no handler thread.
  bool Hand(EXCEPTION_POINTERS* pointers, DWORD threadId, LONG* retval) {
    if (!started_) return false;
    // One crash at a time: the process ends with the first; a second crashing thread waits.
    if (busy_.exchange(true)) Sleep(INFINITE);
    pointers_ = pointers;
    threadId_ = threadId;
    SetEvent(requested_);
    WaitForSingleObject(done_, INFINITE);
    *retval = retval_;
    return true;
  }

 private:
  void Serve() {
    for (;;) {
      WaitForSingleObject(requested_, INFINITE);
      retval_ = HandleCrash(pointers_, threadId_);
      SetEvent(done_);
    }
  }

  HANDLE requested_ = nullptr, done_ = nullptr;
  bool started_ = false;
  std::atomic<bool> busy_{false};
  EXCEPTION_POINTERS* pointers_ = nullptr;  // set by the crashing thread before requested_
  DWORD threadId_ = 0;
  LONG retval_ = EXCEPTION_CONTINUE_SEARCH;  // set by the handler thread before done_
};

CrashHandlerThread g_handlerThread;

bool IsStackOverflow(const EXCEPTION_POINTERS* pointers) {
  return pointers != nullptr && pointers->ExceptionRecord != nullptr &&
         pointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW;
}

// On the overflowed thread: TRUE ends the process as the filter's EXCEPTION_EXECUTE_HANDLER does.
BOOL OnStackOverflow(EXCEPTION_POINTERS* pointers) {
  LONG retval = EXCEPTION_CONTINUE_SEARCH;
  return g_handlerThread.Hand(pointers, GetCurrentThreadId(), &retval) &&
         retval == EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

CExceptionHandler::CExceptionHandler() {
  nDumpNumber = static_cast<int>(AgentModuleId);
  if (kvOnStackOverflow(OnStackOverflow)) g_handlerThread.Start();
  SetUnhandledExceptionFilter(TopLevelFilter);
}

LONG WINAPI CExceptionHandler::TopLevelFilter(EXCEPTION_POINTERS* pointers) {
  // A stack overflow the handler thread has already dealt with (its dump could not be written)
  // goes on to the system's own crash handling, as any crash whose dump failed.
  if (IsStackOverflow(pointers) && g_handlerThread.Started()) return EXCEPTION_CONTINUE_SEARCH;
  return HandleCrash(pointers, GetCurrentThreadId());
}
