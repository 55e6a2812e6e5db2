// Internal to KvPlatform: the failure actions a service monitor takes when the service's process
// ends without reporting that it stopped.
#pragma once

#include <string>

#include "platform/scm/FailureCount.h"
#include "platform/scm/ScmPaths.h"

namespace kv::scm {

// Counts the failure that has just happened in root/run/KEY.failures and returns the action for
// it. The actions are the record's as they are now, as the SCM applies a change made while the
// service ran to the failure that follows it; known stands in when the record cannot be read.
SC_ACTION ActionForNewFailure(const std::string& root, const std::string& key,
                              const RunPaths& paths, const FailureActions& known);

}  // namespace kv::scm
