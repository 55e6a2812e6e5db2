// Internal to KvPlatform: how the manager counts a service's failures and picks the failure
// action, as the SCM does: the count starts again once the reset period has passed without a
// failure, and the Nth failure takes the Nth action, the last one for every failure after it.
#pragma once

#include <stdint.h>

#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {

struct FailureCount {
  DWORD count = 0;
  int64_t lastFailure = 0;  // seconds since the epoch
};

// The count after one more failure at now (seconds since the epoch). A reset period of
// INFINITE never resets; 0 makes every failure the first.
FailureCount AfterFailure(const FailureCount& previous, int64_t now, DWORD resetPeriod);

// The action for the failure count (1 for the first failure); SC_ACTION_NONE without actions.
SC_ACTION ActionFor(const FailureActions& failure, DWORD count);

}  // namespace kv::scm
