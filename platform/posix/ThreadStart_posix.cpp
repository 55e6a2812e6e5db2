// POSIX host: every thread of the process starts with an alternate signal stack, so that a stack
// overflow on any thread still reaches the crash filter and leaves a dump. pthread_create is
// interposed here: the program, its modules and the C++ runtime's std::thread all find this
// library's definition before the C library's, which it then calls.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include "platform/posix/AlternateSignalStack.h"

namespace {

using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

void* StartPrepared(void* start) {
  ThreadStart copy = *static_cast<ThreadStart*>(start);
  free(start);
  // A thread that cannot get its alternate stack still runs: only its overflow goes unreported.
  KvPlatformPrepareThreadForCrash();
  return copy.routine(copy.argument);
}

PthreadCreateFn RealPthreadCreate() {
  static const auto real = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

// A sanitizer's runtime interposes pthread_create in front of this library and starts the thread
// through its own routine, which must run before anything else on the new thread; such threads
// are left as the sanitizer starts them.
bool InterposedInFront() {
  static const bool inFront = [] {
    // By the object that defines it: within this library the name itself would lead to the
    // interposed definition.
    Dl_info first = {}, self = {};
    void* found = dlsym(RTLD_DEFAULT, "pthread_create");
    return found == nullptr || dladdr(found, &first) == 0 ||
           dladdr(reinterpret_cast<void*>(&StartPrepared), &self) == 0 ||
           first.dli_fbase != self.dli_fbase;
  }();
  return inFront;
}

}  // namespace

extern "C" KV_PLATFORM_API int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                              void* (*routine)(void*), void* argument) {
  PthreadCreateFn real = RealPthreadCreate();
  if (real == nullptr) return EAGAIN;
  if (InterposedInFront()) return real(thread, attributes, routine, argument);
  // malloc, never operator new: a program's replacement may allocate from a heap that dies first.
  auto* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
  if (start == nullptr) return EAGAIN;
  *start = {routine, argument};
  int result = real(thread, attributes, StartPrepared, start);
  if (result != 0) free(start);
  return result;
}
