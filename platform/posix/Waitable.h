// Internal to KvPlatform: the objects WaitForSingleObject accepts.
#pragma once

#include "platform/posix/HandleTable.h"

namespace kv::platform {

class WaitableObject : public KernelObject {
 public:
  using KernelObject::KernelObject;
  // WAIT_OBJECT_0 once signalled (an auto-reset event is reset by the wait that sees it),
  // WAIT_TIMEOUT after dwMilliseconds, WAIT_FAILED with the last error set.
  virtual DWORD Wait(DWORD milliseconds) = 0;
};

}  // namespace kv::platform
