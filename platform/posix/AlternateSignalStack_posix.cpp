// POSIX host: per-thread alternate signal stacks for the crash handler.
#include "platform/posix/AlternateSignalStack.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kv::platform {
namespace {

// The filter runs here: it loads a library, creates a file and writes a minidump.
constexpr size_t kAlternateStackBytes = 512 * 1024;
// A main-thread overflow faults anywhere in the gap the kernel keeps below a growing stack.
constexpr uintptr_t kGuardWindowBytes = 1024 * 1024;
// Faults in the lowest bytes of the stack itself count too: a large frame starts below them.
constexpr uintptr_t kStackBottomBytes = 4096;

// initial-exec: readable from a signal handler without any allocation.
thread_local uintptr_t stackLow __attribute__((tls_model("initial-exec"))) = 0;
thread_local uintptr_t guardBytes __attribute__((tls_model("initial-exec"))) = 0;

class AlternateStack {
 public:
  ~AlternateStack() {
    if (memory_ == nullptr) return;
    stack_t disabled = {};
    disabled.ss_flags = SS_DISABLE;
    sigaltstack(&disabled, nullptr);
    munmap(memory_, size_);
  }

  bool Install() {
    if (memory_ != nullptr) return true;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = kAlternateStackBytes + page;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    // A guard page below, so that a handler overflowing this stack faults instead of
    // overwriting whatever lies beneath.
    mprotect(memory, page, PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kAlternateStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, size);
      return false;
    }
    memory_ = memory;
    size_ = size;
    return true;
  }

 private:
  void* memory_ = nullptr;
  size_t size_ = 0;
};

thread_local AlternateStack alternateStack;

void RecordStackBounds() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  size_t guard = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
    pthread_attr_getguardsize(&attributes, &guard);
    stackLow = reinterpret_cast<uintptr_t>(low);
    guardBytes = guard;
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace

bool IsNearStackGuard(uintptr_t address) {
  uintptr_t low = stackLow;
  if (low == 0) return false;
  uintptr_t window = guardBytes > kGuardWindowBytes ? guardBytes : kGuardWindowBytes;
  uintptr_t bottom = low > window ? low - window : 0;
  return address >= bottom && address < low + kStackBottomBytes;
}

}  // namespace kv::platform

BOOL KvPlatformPrepareThreadForCrash(void) {
  using namespace kv::platform;
  if (!alternateStack.Install()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (stackLow == 0) RecordStackBounds();
  return TRUE;
}
