// POSIX: glibc gives each thread that allocates an arena of its own (up to eight per core), keeps
// the free top of every arena below its trim threshold, and raises its mmap threshold after
// every large free. A burst of a thousand handler threads with 1 MiB and 64 KiB buffers thus left
// 20 to 130 MB free but held in a hundred arenas, which trimming never gave back. A fixed mmap
// threshold keeps blocks of a request's size in mappings of their own, returned the moment they
// are freed, and four arenas keep what smaller blocks leave free few enough to trim.
#include <malloc.h>

#include "components/ipc/Budgets.h"

namespace kv::ipc {

void KeepLargeBlocksOutOfArenas() {
  static const bool set = [] {
    return mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1 && mallopt(M_ARENA_MAX, 4) == 1;
  }();
  (void)set;
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace kv::ipc
