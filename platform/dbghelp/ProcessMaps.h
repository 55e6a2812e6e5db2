// One snapshot of /proc/self/maps, taken once per dump so that the module list, the memory
// information and the raw maps stream agree. Lives in a static buffer (no allocation in a
// crash); a process with more mappings than fit is cut at the last whole line.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kv::dbghelp {

struct Mapping {
  uintptr_t start;
  uintptr_t end;
  bool readable, writable, executable, shared;
  uint64_t offset;
  uint64_t inode;
  const char* path;  // into the snapshot, not terminated; empty for anonymous memory
  size_t pathLength;
};

class ProcessMaps {
 public:
  // Reads the snapshot; false when /proc/self/maps cannot be read.
  bool Load();
  const char* text() const { return text_; }
  size_t size() const { return size_; }

  // Steps through the mappings: start with cursor 0; false after the last one.
  bool Next(size_t* cursor, Mapping* mapping) const;
  // The mapping that holds the address; false when none does.
  bool Find(uintptr_t address, Mapping* mapping) const;

 private:
  const char* text_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kv::dbghelp
