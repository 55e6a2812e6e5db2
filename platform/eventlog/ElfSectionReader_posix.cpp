// POSIX host: ELF64 section lookup over pread, every offset bounds-checked before use.
#include "platform/eventlog/ElfSectionReader.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kv::eventlog {
namespace {

// Finds a section by name in three reads: the file header gives the place of the section table,
// the table gives the place of the name table, and a walk over the table compares names until one
// matches and its contents are read. The integers are assembled byte by byte, so neither host byte
// order nor alignment matters. Each offset and size taken from the file passes Fits before ReadAt
// uses it.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t U64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(U32(p)) | static_cast<std::uint64_t>(U32(p + 4)) << 32;
}

// Reads exactly size bytes at offset, which the caller has checked against the file size.
bool ReadAt(int fd, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
  // pread may return fewer bytes than asked, so the loop goes on from where it stopped. A return
  // of 0 means the file ended early, which counts as failure.
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Fits(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  // Subtracting avoids the overflow of offset + size: with offset 100 and size 2^64 - 50 the sum
  // would wrap to 50 and seem to fit.
  return offset <= fileSize && size <= fileSize - offset;
}

constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::uint32_t kSectionNoBits = 8;  // SHT_NOBITS: occupies no file space

}  // namespace

DWORD ReadElfSection(int fd, const char* sectionName, Bytes* bytes) {
  // Cleared first, so every error return below leaves the result empty.
  bytes->clear();
  struct stat info;
  if (fstat(fd, &info) != 0) return ERROR_INVALID_HANDLE;
  if (!S_ISREG(info.st_mode)) return ERROR_BAD_FORMAT;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(info.st_size);

  std::uint8_t header[kHeaderSize];
  if (fileSize < kHeaderSize || !ReadAt(fd, 0, kHeaderSize, header)) return ERROR_BAD_FORMAT;
  // Magic, 64-bit class, little-endian data, current version.
  if (std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      header[4] != 2 || header[5] != 1 || header[6] != 1) {
    return ERROR_BAD_FORMAT;
  }
  // ELF64 header fields: the section table's offset, the size of one entry, the number of entries
  // and the index of the section that holds the names.
  const std::uint64_t tableOffset = U64(header + 0x28);
  const std::uint16_t entrySize = U16(header + 0x3A);
  const std::uint16_t count = U16(header + 0x3C);
  const std::uint16_t namesIndex = U16(header + 0x3E);
  if (count == 0) return kErrorResourceTypeNotFound;
  // The entry size must match because the walk steps by kSectionHeaderSize. The product cannot
  // overflow: 65535 entries of 64 bytes are under 4 MiB.
  if (entrySize != kSectionHeaderSize || namesIndex >= count ||
      !Fits(tableOffset, static_cast<std::uint64_t>(count) * kSectionHeaderSize, fileSize)) {
    return ERROR_BAD_FORMAT;
  }
  Bytes table(static_cast<std::size_t>(count) * kSectionHeaderSize);
  if (!ReadAt(fd, tableOffset, table.size(), table.data())) return ERROR_BAD_FORMAT;

  const std::uint8_t* names =
      table.data() + static_cast<std::size_t>(namesIndex) * kSectionHeaderSize;
  const std::uint64_t namesOffset = U64(names + 0x18);
  const std::uint64_t namesSize = U64(names + 0x20);
  // The size limit is checked before the allocation, so a huge size in the file cannot ask for a
  // huge buffer.
  if (namesSize > kMaxSectionSize || !Fits(namesOffset, namesSize, fileSize))
    return ERROR_BAD_FORMAT;
  Bytes nameBytes(static_cast<std::size_t>(namesSize));
  if (!ReadAt(fd, namesOffset, nameBytes.size(), nameBytes.data())) return ERROR_BAD_FORMAT;

  const std::size_t wantedLength = std::strlen(sectionName);
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* section = table.data() + static_cast<std::size_t>(i) * kSectionHeaderSize;
    const std::uint32_t nameOffset = U32(section);
    // The name must lie wholly inside the name table, terminator included.
    if (nameOffset >= nameBytes.size() || nameBytes.size() - nameOffset <= wantedLength) continue;
    // Comparing the terminator too makes the match exact: ".note" does not match ".note2".
    if (std::memcmp(nameBytes.data() + nameOffset, sectionName, wantedLength + 1) != 0) continue;

    const std::uint64_t offset = U64(section + 0x18);
    const std::uint64_t size = U64(section + 0x20);
    // The first section with the name decides; later ones are not tried. A section without file
    // bytes still has a size in its header, so its type is tested as well.
    if (U32(section + 4) == kSectionNoBits || size == 0 || size > kMaxSectionSize) {
      return kErrorResourceDataNotFound;
    }
    if (!Fits(offset, size, fileSize)) return ERROR_BAD_FORMAT;
    Bytes data(static_cast<std::size_t>(size));
    if (!ReadAt(fd, offset, data.size(), data.data())) return ERROR_BAD_FORMAT;
    // Handed over only after a complete read, so a failed read never leaves partial contents.
    bytes->swap(data);
    return 0;
  }
  return kErrorResourceTypeNotFound;
}

}  // namespace kv::eventlog
