// POSIX host: MiniDumpWriteDump for this process and the normal dump type. It runs inside a
// crash, on the crashing thread's alternate stack, while other threads go on: everything lives in
// static buffers, only system calls that are safe in a signal handler are made, and other
// threads' memory is read through the kernel.
#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/dbghelp/DumpStreams.h"
#include "platform/posix/ErrorMapping.h"
#include "platform/posix/FileDescriptor.h"

namespace kv::dbghelp {
namespace {

constexpr uint32_t kMaxStreams = 12;

// DbgHelp is single-threaded on Windows too; here the static buffers are why.
std::atomic_flag busy = ATOMIC_FLAG_INIT;
ProcessMaps maps;
StackList stacks;
CONTEXT callerContext;

class Directory {
 public:
  void Add(uint32_t type, Location location) {
    if (count_ < kMaxStreams) entries_[count_++] = {type, location};
  }
  void Add(uint32_t type, Location location, bool present) {
    if (present) Add(type, location);
  }
  uint32_t count() const { return count_; }
  const DirectoryEntry* entries() const { return entries_; }

 private:
  DirectoryEntry entries_[kMaxStreams] = {};
  uint32_t count_ = 0;
};

// The registers that a stack walk starts from, taken in the caller's own frame (inlined) so
// that they stay true while the dump is written below it.
__attribute__((always_inline)) inline void CaptureContextHere(CONTEXT* context) {
  *context = {};
  context->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  __asm__ volatile("lea 0(%%rip), %0" : "=r"(context->Rip));
  __asm__ volatile("mov %%rsp, %0" : "=r"(context->Rsp));
  __asm__ volatile("mov %%rbp, %0" : "=r"(context->Rbp));
  __asm__ volatile("mov %%rbx, %0" : "=r"(context->Rbx));
  __asm__ volatile("mov %%r12, %0" : "=r"(context->R12));
  __asm__ volatile("mov %%r13, %0" : "=r"(context->R13));
  __asm__ volatile("mov %%r14, %0" : "=r"(context->R14));
  __asm__ volatile("mov %%r15, %0" : "=r"(context->R15));
  __asm__ volatile("mov %%cs, %0" : "=r"(context->SegCs));
  __asm__ volatile("mov %%ss, %0" : "=r"(context->SegSs));
}

bool IsCurrentProcess(HANDLE process, DWORD processId) {
  if (processId != GetCurrentProcessId()) return false;
  return process == GetCurrentProcess() || GetProcessId(process) == processId;
}

// Returns 0 or the errno value of the write that failed.
int WriteDump(int fd, const FocusThread& focus, const EXCEPTION_RECORD* record) {
  DumpWriter writer(fd);
  uint32_t headerRva = writer.Reserve(sizeof(Header));
  uint32_t directoryRva = writer.Reserve(kMaxStreams * sizeof(DirectoryEntry));
  bool haveMaps = maps.Load();

  Directory directory;
  Location focusContext = {};
  directory.Add(kSystemInfoStream, WriteSystemInfo(writer));
  directory.Add(kMiscInfoStream, WriteMiscInfo(writer));
  directory.Add(kThreadListStream, WriteThreadList(writer, maps, focus, &stacks, &focusContext));
  directory.Add(kModuleListStream, WriteModuleList(writer, maps));
  directory.Add(kMemoryListStream, WriteMemoryList(writer, stacks));
  directory.Add(kMemoryInfoListStream, WriteMemoryInfoList(writer, maps));
  if (record != nullptr)
    directory.Add(kExceptionStream, WriteException(writer, focus.id, *record, focusContext));
  directory.Add(kLinuxMapsStream, writer.Append(maps.text(), maps.size()), haveMaps);
  directory.Add(kLinuxCmdLineStream, writer.AppendFile("/proc/self/cmdline"));
  directory.Add(kLinuxProcStatusStream, writer.AppendFile("/proc/self/status"));
  directory.Add(kLinuxAuxvStream, writer.AppendFile("/proc/self/auxv"));
  directory.Add(kLinuxCpuInfoStream, writer.AppendFile("/proc/cpuinfo"));

  writer.WriteAt(directoryRva, directory.entries(), directory.count() * sizeof(DirectoryEntry));
  Header header = {};
  header.signature = kSignature;
  header.version = kVersion;
  header.streamCount = directory.count();
  header.directoryRva = directoryRva;
  header.timeStamp = static_cast<uint32_t>(time(nullptr));
  header.flags = 0;  // MiniDumpNormal
  writer.WriteAt(headerRva, &header, sizeof(header));
  // Whatever an older, larger file held after the dump goes.
  if (writer.ok() && ftruncate(fd, writer.end()) != 0) return errno;
  return writer.error();
}

}  // namespace
}  // namespace kv::dbghelp

// Writes a minidump of the calling process. Without exception information the calling thread is
// the focus, with its registers here. Another process, another dump type, user streams or a
// callback fail with ERROR_NOT_SUPPORTED; a call while another is writing fails with ERROR_BUSY.
extern "C" __attribute__((visibility("default"))) BOOL MiniDumpWriteDump(
    HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
    PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
    PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
    PMINIDUMP_CALLBACK_INFORMATION CallbackParam) {
  using namespace kv::dbghelp;
  if (!IsCurrentProcess(hProcess, ProcessId) || DumpType != MiniDumpNormal ||
      UserStreamParam != nullptr || CallbackParam != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (ExceptionParam != nullptr && (ExceptionParam->ExceptionPointers == nullptr ||
                                    ExceptionParam->ExceptionPointers->ContextRecord == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fd = KvPlatformFileDescriptor(hFile);
  if (fd < 0) return FALSE;
  if (busy.test_and_set()) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  FocusThread focus = {};
  const EXCEPTION_RECORD* record = nullptr;
  if (ExceptionParam != nullptr) {
    // The pointers lie in this process whatever ClientPointers says.
    focus.id = ExceptionParam->ThreadId;
    focus.context = ExceptionParam->ExceptionPointers->ContextRecord;
    record = ExceptionParam->ExceptionPointers->ExceptionRecord;
  } else {
    CaptureContextHere(&callerContext);
    focus.id = static_cast<DWORD>(syscall(SYS_gettid));
    focus.context = &callerContext;
  }
  int error = WriteDump(fd, focus, record);
  busy.clear();
  if (error != 0) {
    // What the one table does not know is a failed write.
    DWORD mapped = kv::platform::Win32ErrorFromErrno(error);
    SetLastError(mapped == ERROR_GEN_FAILURE ? ERROR_WRITE_FAULT : mapped);
    return FALSE;
  }
  return TRUE;
}
