// Reading a minidump file back: its directory and its records at their offsets.
#include "tests/unit/dbghelp/MinidumpFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

// Loads a whole dump into memory, copies its stream directory into streams_, and answers lookups
// from those two. Load has to succeed first, and a repeated Load replaces the earlier contents.
bool MinidumpFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  streams_.clear();
  if (bytes_.size() < 32) {
    ADD_FAILURE() << path << ": " << bytes_.size() << " bytes, no header";
    return false;
  }
  uint32_t count = U32(8);
  uint32_t directory = U32(12);
  for (uint32_t i = 0; i < count; ++i) {
    // Computed in 64 bits, so a huge count or directory offset cannot wrap round to a place inside
    // the file.
    uint64_t entry = directory + uint64_t{i} * 12;
    if (!Has(entry, 12)) {
      ADD_FAILURE() << "directory entry " << i << " lies outside the file";
      return false;
    }
    streams_.push_back({U32(entry), U32(entry + 4), U32(entry + 8)});
  }
  return true;
}

int MinidumpFile::Count(uint32_t type) const {
  int count = 0;
  for (const DumpStream& stream : streams_) count += stream.type == type;
  return count;
}

DumpStream MinidumpFile::Find(uint32_t type) const {
  for (const DumpStream& stream : streams_) {
    if (stream.type == type) return stream;
  }
  return {0, 0, 0};
}

std::string MinidumpFile::String(uint32_t rva) const {
  // The prefix counts bytes, not characters: "ab" is stored as 4 followed by 61 00 62 00, and the
  // loop takes two bytes per character.
  uint32_t bytes = U32(rva);
  std::string text;
  if (!Has(rva + 4, bytes)) return text;
  for (uint32_t i = 0; i < bytes; i += 2) {
    uint16_t unit = static_cast<uint16_t>(At(rva + 4 + i)[0] | (At(rva + 4 + i)[1] << 8));
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return text;
}
