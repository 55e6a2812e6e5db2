// POSIX: glibc keeps freed blocks in its arenas (one per thread that allocated, up to eight per
// core), and it raises its mmap threshold after every large free, so that the 1 MiB reply and
// request buffers of a burst end up as the free tops of a hundred arenas that trimming never
// gives back. A fixed threshold keeps blocks of that size in mappings of their own, returned
// the moment they are freed; trimming then hands back what small blocks left free.
#include <malloc.h>

#include "components/ipc/Budgets.h"

namespace kv::ipc {

void KeepLargeBlocksOutOfArenas() {
  static const bool set = [] { return mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1; }();
  (void)set;
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace kv::ipc
