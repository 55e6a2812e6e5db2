// The GNU build id of an ELF image mapped in this process, which readers use to match a module
// with its symbols. Async-signal-safe; memory is read through the kernel, never dereferenced.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kv::dbghelp {

constexpr size_t kMaxBuildIdBytes = 64;

// Whether an ELF header starts at the address (or, when the kernel will not read our own
// memory, at the start of the file at path).
bool IsElfImage(uintptr_t base, const char* path);

// The build id of the image whose first page is mapped at base, read from memory, else from the
// file at path (when the kernel will not read our own memory). Returns its length, 0 if none.
size_t ReadBuildId(uintptr_t base, const char* path, uint8_t (&id)[kMaxBuildIdBytes]);

}  // namespace kv::dbghelp
