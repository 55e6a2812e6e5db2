// POSIX host: the thread list from /proc/self/task. Another thread's registers cannot be read
// from inside the process without its help, so only the focus thread has a context; for a thread
// blocked in the kernel, /proc gives its stack pointer and so its stack.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/dbghelp/DumpStreams.h"

namespace kv::dbghelp {
namespace {

// Enough for a stack walk from the crash to the thread's start; below the stack pointer only
// the red zone that leaf functions may use.
constexpr size_t kMaxStackBytes = 256 * 1024;
constexpr uintptr_t kRedZoneBytes = 128;

ThreadRecord records[kMaxThreads];
uint32_t threadIds[kMaxThreads];
char directoryEntries[16 * 1024];

uint32_t ListThreads() {
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint32_t count = 0;
  for (;;) {
    ssize_t size = getdents64(fd, directoryEntries, sizeof(directoryEntries));
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) break;
    for (ssize_t at = 0; at < size;) {
      auto* entry = reinterpret_cast<dirent64*>(directoryEntries + at);
      at += entry->d_reclen;
      uint32_t id = 0;
      const char* name = entry->d_name;
      if (*name < '0' || *name > '9') continue;
      for (; *name >= '0' && *name <= '9'; ++name)
        id = id * 10 + static_cast<uint32_t>(*name - '0');
      if (count < kMaxThreads) threadIds[count++] = id;
    }
  }
  close(fd);
  return count;
}

// /proc/self/task/ID/syscall ends with "SP PC" while the thread waits in the kernel.
uintptr_t BlockedStackPointer(uint32_t id) {
  char path[48] = "/proc/self/task/";
  char digits[12];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  size_t at = 16;
  while (length > 0) path[at++] = digits[--length];
  const char suffix[] = "/syscall";
  for (char c : suffix) path[at++] = c;

  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[256];
  ssize_t size = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (size <= 0 || text[0] == 'r') return 0;  // "running"
  // The second-to-last of the blank-separated numbers.
  const char* fields[16];
  int fieldCount = 0;
  for (ssize_t i = 0; i < size && fieldCount < 16; ++i) {
    if (text[i] != ' ' && text[i] != '\n' && (i == 0 || text[i - 1] == ' '))
      fields[fieldCount++] = text + i;
  }
  if (fieldCount < 3) return 0;
  const char* p = fields[fieldCount - 2];
  if (p[0] != '0' || p[1] != 'x') return 0;
  uintptr_t value = 0;
  for (p += 2;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9')
      value = value * 16 + static_cast<uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value = value * 16 + static_cast<uintptr_t>(c - 'a' + 10);
    else
      break;
  }
  return value;
}

MemoryDescriptor WriteStack(DumpWriter& writer, const ProcessMaps& maps, uintptr_t sp) {
  Mapping mapping;
  if (sp == 0 || !maps.Find(sp, &mapping)) return {};
  uintptr_t start = sp - mapping.start > kRedZoneBytes ? sp - kRedZoneBytes : mapping.start;
  uintptr_t end = mapping.end - start > kMaxStackBytes ? start + kMaxStackBytes : mapping.end;
  return {start, writer.AppendMemory(start, end - start)};
}

}  // namespace

Location WriteThreadList(DumpWriter& writer, const ProcessMaps& maps, const FocusThread& focus,
                         StackList* stacks, Location* focusContext) {
  uint32_t count = ListThreads();
  bool listed = false;
  for (uint32_t i = 0; i < count; ++i) listed = listed || threadIds[i] == focus.id;
  if (!listed && focus.context != nullptr) {
    if (count == kMaxThreads) --count;
    threadIds[count++] = focus.id;
  }
  *focusContext = {};
  stacks->count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ThreadRecord& record = records[i];
    record = {};
    record.threadId = threadIds[i];
    uintptr_t sp = 0;
    if (threadIds[i] == focus.id && focus.context != nullptr) {
      record.context = writer.Append(focus.context, sizeof(CONTEXT));
      *focusContext = record.context;
      sp = static_cast<uintptr_t>(focus.context->Rsp);
    } else {
      sp = BlockedStackPointer(threadIds[i]);
    }
    record.stack = WriteStack(writer, maps, sp);
    if (record.stack.memory.size > 0) stacks->stacks[stacks->count++] = record.stack;
  }
  uint32_t rva = writer.Reserve(sizeof(count) + count * sizeof(ThreadRecord));
  writer.WriteAt(rva, &count, sizeof(count));
  writer.WriteAt(rva + sizeof(count), records, count * sizeof(ThreadRecord));
  return {static_cast<uint32_t>(sizeof(count) + count * sizeof(ThreadRecord)), rva};
}

}  // namespace kv::dbghelp
