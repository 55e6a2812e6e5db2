// Preloaded into a program under test: notes every flush and close of a file named dump6.dmp, in
// order, in the file that KV_FLUSH_JOURNAL names, so that a test sees whether the crash dump was
// flushed before its handle went. Async-signal-safe: the crash filter runs in a signal handler.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int (*g_fsync)(int) = nullptr;
int (*g_close)(int) = nullptr;
const char* g_journal = nullptr;

__attribute__((constructor)) void Resolve() {
  g_fsync = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  g_close = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  g_journal = getenv("KV_FLUSH_JOURNAL");
}

bool IsDump(int fd) {
  char link[32], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = readlink(link, target, sizeof target - 1);
  if (size <= 0) return false;
  target[size] = '\0';
  const char* name = strrchr(target, '/');
  return name != nullptr && strcmp(name, "/dump6.dmp") == 0;
}

void Note(int fd, const char* what) {
  if (g_journal == nullptr || !IsDump(fd)) return;
  const int out = open(g_journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  [[maybe_unused]] const ssize_t written = write(out, what, strlen(what));
  syscall(SYS_close, out);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  Note(fd, "fsync\n");
  return g_fsync(fd);
}

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  Note(fd, "close\n");
  return g_close(fd);
}
