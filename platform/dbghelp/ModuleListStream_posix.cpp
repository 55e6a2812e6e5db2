// POSIX host: the module list from the mappings. A module is a file mapped from offset 0 whose
// later mappings follow it, with at least one executable mapping and an ELF header; its size
// runs to the end of its last mapping.
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "platform/dbghelp/DumpStreams.h"
#include "platform/dbghelp/ElfBuildId.h"

namespace kv::dbghelp {
namespace {

// Builds the module list in static tables: CollectModules folds the mappings into candidates and
// keeps those with code, MoveExecutableFirst reorders them, and WriteModuleList writes them out.
// Names and build ids are appended while the records are filled, since each record holds their
// locations; the count and the record array follow as one block. Paths point into the maps
// snapshot, so it must stay loaded and unchanged until the list is written.
constexpr size_t kMaxModules = 1024;

struct Module {
  uintptr_t base;
  uintptr_t end;
  const char* path;
  size_t pathLength;
  bool executable;
};

Module modules[kMaxModules];
ModuleRecord moduleRecords[kMaxModules];
char pathBuffer[PATH_MAX + 1];

bool SamePath(const Module& module, const Mapping& mapping) {
  return module.pathLength == mapping.pathLength &&
         memcmp(module.path, mapping.path, mapping.pathLength) == 0;
}

// Copies into the one shared pathBuffer, so the result holds only until the next call. A path
// longer than PATH_MAX is cut to leave room for the terminator.
const char* TerminatedPath(const Module& module) {
  size_t length = module.pathLength < PATH_MAX ? module.pathLength : PATH_MAX;
  memcpy(pathBuffer, module.path, length);
  pathBuffer[length] = '\0';
  return pathBuffer;
}

uint32_t CollectModules(const ProcessMaps& maps) {
  uint32_t count = 0;
  Module* open = nullptr;
  size_t cursor = 0;
  Mapping mapping;
  while (maps.Next(&cursor, &mapping)) {
    bool file = mapping.inode != 0 && mapping.pathLength > 0 && mapping.path[0] == '/';
    // Mappings of one file at 0x1000-0x2000 (offset 0) and 0x2000-0x5000 (offset 0x1000) become
    // one module from 0x1000 to 0x5000. A second mapping at offset 0 starts a new module instead.
    if (open != nullptr && file && SamePath(*open, mapping) && mapping.offset != 0) {
      open->end = mapping.end;
      open->executable = open->executable || mapping.executable;
      continue;
    }
    open = nullptr;
    if (!file || mapping.offset != 0 || count == kMaxModules) continue;
    open = &modules[count++];
    *open = {mapping.start, mapping.end, mapping.path, mapping.pathLength, mapping.executable};
  }
  // Data files mapped from offset 0 look alike; only code counts.
  uint32_t kept = 0;
  // Compacts in place: kept never passes i, so no entry is overwritten before it is read.
  for (uint32_t i = 0; i < count; ++i) {
    if (modules[i].executable && IsElfImage(modules[i].base, TerminatedPath(modules[i])))
      modules[kept++] = modules[i];
  }
  return kept;
}

// Readers take module 0 for the main executable.
void MoveExecutableFirst(uint32_t count) {
  char executable[PATH_MAX + 1];
  ssize_t length = readlink("/proc/self/exe", executable, PATH_MAX);
  if (length <= 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    // readlink writes no terminator, so the lengths are compared before the bytes.
    if (modules[i].pathLength == static_cast<size_t>(length) &&
        memcmp(modules[i].path, executable, length) == 0) {
      Module main = modules[i];
      // Shifts the i entries before the match up by one, keeping their order: A, B, X becomes X,
      // A, B. The ranges overlap, hence memmove.
      memmove(&modules[1], &modules[0], i * sizeof(Module));
      modules[0] = main;
      return;
    }
  }
}

// The version note as the fixed file information that readers show as the module's version.
void WriteVersion(const Module& module, ModuleRecord& record) {
  uint32_t version[4];
  if (!ReadVersionNote(module.base, TerminatedPath(module), version)) return;
  record.versionInfo[0] = kFixedFileInfoSignature;
  record.versionInfo[1] = kFixedFileInfoStructVersion;
  record.versionInfo[2] = version[0] << 16 | (version[1] & 0xFFFF);  // file version
  record.versionInfo[3] = version[2] << 16 | (version[3] & 0xFFFF);
  record.versionInfo[4] = record.versionInfo[2];  // product version
  record.versionInfo[5] = record.versionInfo[3];
}

}  // namespace

Location WriteModuleList(DumpWriter& writer, const ProcessMaps& maps) {
  uint32_t count = CollectModules(maps);
  MoveExecutableFirst(count);
  for (uint32_t i = 0; i < count; ++i) {
    const Module& module = modules[i];
    ModuleRecord& record = moduleRecords[i];
    record = {};
    record.base = module.base;
    record.size = static_cast<uint32_t>(module.end - module.base);
    record.nameRva = writer.AppendString(module.path, module.pathLength);
    struct {
      uint32_t signature;
      uint8_t id[kMaxBuildIdBytes];
    } __attribute__((packed)) codeView;
    codeView.signature = kCodeViewElfSignature;
    size_t idLength = ReadBuildId(module.base, TerminatedPath(module), codeView.id);
    if (idLength > 0)
      record.codeView = writer.Append(&codeView, sizeof(codeView.signature) + idLength);
    WriteVersion(module, record);
  }
  uint32_t size = static_cast<uint32_t>(sizeof(count) + count * sizeof(ModuleRecord));
  uint32_t rva = writer.Reserve(size);
  writer.WriteAt(rva, &count, sizeof(count));
  writer.WriteAt(rva + sizeof(count), moduleRecords, count * sizeof(ModuleRecord));
  return {size, rva};
}

}  // namespace kv::dbghelp
