// The memory list (the stacks already written) and the memory information list (one entry per
// mapping, with Windows protection values, so readers can tell what was readable).
#include "platform/dbghelp/DumpStreams.h"

namespace kv::dbghelp {
namespace {

// Writes two lists, each as one reserved block holding a count or header followed by fixed-size
// entries. WriteMemoryList copies descriptors of stacks that are already in the file, so the
// thread list has to be written before it. WriteMemoryInfoList walks the mappings twice, first to
// size its block and then to fill it.
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemPrivate = 0x20000;
constexpr uint32_t kMemMapped = 0x40000;

// The Windows values have no write-only form, so a writable mapping is reported as readable as
// well.
uint32_t ProtectionOf(const Mapping& mapping) {
  if (mapping.executable) {
    if (mapping.writable) return 0x40;      // PAGE_EXECUTE_READWRITE
    return mapping.readable ? 0x20 : 0x10;  // PAGE_EXECUTE_READ, PAGE_EXECUTE
  }
  if (mapping.writable) return 0x04;      // PAGE_READWRITE
  return mapping.readable ? 0x02 : 0x01;  // PAGE_READONLY, PAGE_NOACCESS
}

}  // namespace

Location WriteMemoryList(DumpWriter& writer, const StackList& stacks) {
  // Three stacks take 4 + 3 * 16 = 52 bytes; the stack contents are not written again.
  uint32_t size = static_cast<uint32_t>(sizeof(uint32_t) + stacks.count * sizeof(MemoryDescriptor));
  uint32_t rva = writer.Reserve(size);
  writer.WriteAt(rva, &stacks.count, sizeof(stacks.count));
  writer.WriteAt(rva + sizeof(uint32_t), stacks.stacks, stacks.count * sizeof(MemoryDescriptor));
  return {size, rva};
}

Location WriteMemoryInfoList(DumpWriter& writer, const ProcessMaps& maps) {
  uint64_t count = 0;
  size_t cursor = 0;
  Mapping mapping;
  while (maps.Next(&cursor, &mapping)) ++count;
  uint32_t size = static_cast<uint32_t>(sizeof(MemoryInfoListHeader) + count * sizeof(MemoryInfo));
  uint32_t rva = writer.Reserve(size);
  MemoryInfoListHeader header = {sizeof(MemoryInfoListHeader), sizeof(MemoryInfo), count};
  writer.WriteAt(rva, &header, sizeof(header));
  uint32_t at = rva + sizeof(header);
  // Both walks must see the same mappings, because the block was sized by the first.
  cursor = 0;
  while (maps.Next(&cursor, &mapping)) {
    MemoryInfo info = {};
    info.base = info.allocationBase = mapping.start;
    info.regionSize = mapping.end - mapping.start;
    info.protect = info.allocationProtect = ProtectionOf(mapping);
    info.state = kMemCommit;
    // A non-zero inode means that a file backs the mapping; anonymous memory, such as a heap, has
    // inode 0.
    info.type = mapping.inode != 0 ? kMemMapped : kMemPrivate;
    writer.WriteAt(at, &info, sizeof(info));
    at += sizeof(info);
  }
  return {size, rva};
}

}  // namespace kv::dbghelp
