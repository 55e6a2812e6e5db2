// Appends the blocks of a minidump to a descriptor with pwrite, from inside a crash: no
// allocation, no stdio, no lock. The first write error sticks; every later call does nothing and
// the caller checks ok() once at the end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/dbghelp/MinidumpFormat.h"

namespace kv::dbghelp {

class DumpWriter {
 public:
  explicit DumpWriter(int fd) : fd_(fd) {}

  // Claims size bytes at the next 8-byte boundary and returns their RVA.
  uint32_t Reserve(size_t size);
  // Writes bytes of our own at an RVA claimed before.
  void WriteAt(uint32_t rva, const void* data, size_t size);
  Location Append(const void* data, size_t size);
  // Copies memory that may be partly unmapped: what cannot be read is written as zeros.
  Location AppendMemory(uintptr_t address, size_t size);
  // An MDString: byte length, UTF-16LE text of the UTF-8 input, a 2-byte terminator.
  uint32_t AppendString(const char* utf8, size_t length);
  // The whole contents of a file (a /proc file reads to its end in pieces).
  Location AppendFile(const char* path);

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }  // an errno value
  uint32_t end() const { return static_cast<uint32_t>(end_); }

 private:
  // false once an error is recorded; EFAULT is returned to the caller instead.
  bool WriteRaw(const void* data, size_t size, uint64_t offset, int* fault);

  int fd_;
  uint64_t end_ = 0;
  int error_ = 0;
};

}  // namespace kv::dbghelp
