// Windows: the process heap maps blocks of this size on their own and frees them at once, so
// there is nothing to set; compacting merges what small blocks left free.
#include "components/ipc/Budgets.h"
#include "platform/Win32.h"

namespace kv::ipc {

void KeepLargeBlocksOutOfArenas() {}

void ReturnFreeMemory() { HeapCompact(GetProcessHeap(), 0); }

}  // namespace kv::ipc
