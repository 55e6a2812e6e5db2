#include "components/ipc/Budgets.h"

namespace kv::ipc {

ProcessLoad& Load() {
  static ProcessLoad load;
  return load;
}

}  // namespace kv::ipc
