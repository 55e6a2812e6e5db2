// POSIX host: a service's failure count under its run directory, and the action it picks.
#include "platform/scm/FailureAction.h"

#include <stdio.h>
#include <time.h>

#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {
namespace {

FailureCount ReadFailureCount(const std::string& path) {
  FailureCount count;
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return count;
  unsigned long number = 0;
  long long last = 0;
  if (fscanf(file, "%lu %lld", &number, &last) == 2) {
    count.count = static_cast<DWORD>(number);
    count.lastFailure = last;
  }
  fclose(file);
  return count;
}

void WriteFailureCount(const std::string& path, const FailureCount& count) {
  std::string text = std::to_string(count.count) + " " + std::to_string(count.lastFailure) + "\n";
  ReplaceFileAtomically(path, text);
}

}  // namespace

SC_ACTION ActionForNewFailure(const std::string& root, const std::string& key,
                              const RunPaths& paths, const FailureActions& known) {
  ServiceRecord current;
  const FailureActions& failure = ReadRecord(root, key, &current) == 0 ? current.failure : known;
  FailureCount count = AfterFailure(ReadFailureCount(paths.failures),
                                    static_cast<int64_t>(time(nullptr)), failure.resetPeriod);
  WriteFailureCount(paths.failures, count);
  return ActionFor(failure, count.count);
}

}  // namespace kv::scm
