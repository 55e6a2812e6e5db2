// The identity notes of an ELF image mapped in this process: its GNU build id, which readers use
// to match a module with its symbols, and the project's version note (resources/VersionNote.cpp.in)
// where the image carries one. Async-signal-safe; memory is read through the kernel, never
// dereferenced.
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

// The four parts of the image's version note, read as ReadBuildId reads; false if it has none.
bool ReadVersionNote(uintptr_t base, const char* path, uint32_t (&version)[4]);

}  // namespace kv::dbghelp
