// A minidump read back for checking: the file's bytes, its directory, and typed views at RVAs.
// Independent of the writer's structures: fields are read at their published offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct DumpStream {
  uint32_t type;
  uint32_t size;
  uint32_t rva;
};

class MinidumpFile {
 public:
  // False (with a gtest failure) when the file cannot be read or is too short for its header.
  bool Load(const std::string& path);

  uint32_t U32(uint64_t offset) const { return Get<uint32_t>(offset); }
  uint64_t U64(uint64_t offset) const { return Get<uint64_t>(offset); }
  bool Has(uint64_t offset, uint64_t size) const { return offset + size <= bytes_.size(); }
  const uint8_t* At(uint64_t offset) const { return bytes_.data() + offset; }
  size_t size() const { return bytes_.size(); }

  const std::vector<DumpStream>& streams() const { return streams_; }
  int Count(uint32_t type) const;
  // The first stream of the type, or a zero stream.
  DumpStream Find(uint32_t type) const;
  // An MDString as UTF-8 (the tests' strings are ASCII).
  std::string String(uint32_t rva) const;

 private:
  template <class T>
  T Get(uint64_t offset) const {
    T value{};
    if (Has(offset, sizeof(T))) std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  std::vector<uint8_t> bytes_;
  std::vector<DumpStream> streams_;
};

// Published offsets of the records the tests look into.
namespace md {
constexpr uint32_t kThreadSize = 48, kModuleSize = 108, kExceptionSize = 168, kSystemInfoSize = 56,
                   kMiscInfoSize = 24, kContextSize = 1232, kMemoryDescriptorSize = 16;
constexpr uint32_t kThreadStackStart = 24, kThreadStackSize = 32, kThreadStackRva = 36,
                   kThreadContextSize = 40, kThreadContextRva = 44;
constexpr uint32_t kModuleBase = 0, kModuleSizeField = 8, kModuleName = 20, kModuleVersion = 24,
                   kModuleCodeViewSize = 76, kModuleCodeViewRva = 80;
constexpr uint32_t kContextFlags = 0x30, kContextRsp = 0x98, kContextRip = 0xF8;
}  // namespace md
