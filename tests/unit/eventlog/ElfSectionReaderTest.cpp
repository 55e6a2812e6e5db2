// Reading the message-table section of an ELF file: the program's own file, and foreign or
// damaged files that must end in a clear code.
#include "platform/eventlog/ElfSectionReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/eventlog/MessageTable.h"
#include "tests/unit/eventlog/EventLogTestSupport.h"

namespace kv::eventlog {
namespace {

// A minimal ELF64 little-endian file: header, section names, one data section, section table.
struct ElfImage {
  std::string bytes;
  std::size_t dataHeader = 0;  // offset of the data section's header
};

// Writes the low size bytes of value, lowest first, over bytes the image already has: 64 in two
// bytes becomes 40 00 in hex. The string is not grown, so the range must lie inside it.
void Put(std::string* image, std::size_t offset, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) (*image)[offset + i] = static_cast<char>(value >> (8 * i));
}

// For ".kvmsgtab" and "data" the names take 21 bytes at 64, the data starts at 85 and ends at 89,
// and the table is aligned up to 96. Three headers of 64 bytes bring the file to 288, with the
// data section's header at 224.
ElfImage MakeElf(const char* sectionName, const std::string& data) {
  // The length is given because the literal starts with a zero byte, at which a plain conversion
  // would stop.
  const std::string names = std::string("\0.shstrtab\0", 11) + sectionName + '\0';
  const std::size_t namesAt = 64, dataAt = namesAt + names.size();
  const std::size_t tableAt = (dataAt + data.size() + 7) & ~std::size_t{7};
  ElfImage elf;
  // The zero fill also makes the first section header, the null entry that ELF reserves at index
  // 0.
  elf.bytes.assign(tableAt + 3 * 64, '\0');
  // The literal is split after \x7f because E is a hex digit and would be taken into the escape.
  // The bytes after the letters mean 64-bit, little-endian and version 1.
  std::memcpy(&elf.bytes[0],
              "\x7f"
              "ELF\x02\x01\x01",
              7);
  // The header's section table fields: offset, entry size, number of entries and the index of the
  // section holding the names.
  Put(&elf.bytes, 0x28, tableAt, 8);
  Put(&elf.bytes, 0x3A, 64, 2);
  Put(&elf.bytes, 0x3C, 3, 2);
  Put(&elf.bytes, 0x3E, 1, 2);
  elf.bytes.replace(namesAt, names.size(), names);
  elf.bytes.replace(dataAt, data.size(), data);
  const std::size_t namesHeader = tableAt + 64;
  Put(&elf.bytes, namesHeader + 0x00, 1, 4);
  Put(&elf.bytes, namesHeader + 0x04, 3, 4);  // SHT_STRTAB
  Put(&elf.bytes, namesHeader + 0x18, namesAt, 8);
  Put(&elf.bytes, namesHeader + 0x20, names.size(), 8);
  elf.dataHeader = tableAt + 128;
  // The section's name begins at offset 11 of the names, right after the zero that ends
  // ".shstrtab".
  Put(&elf.bytes, elf.dataHeader + 0x00, 11, 4);
  Put(&elf.bytes, elf.dataHeader + 0x04, 1, 4);  // SHT_PROGBITS
  Put(&elf.bytes, elf.dataHeader + 0x18, dataAt, 8);
  Put(&elf.bytes, elf.dataHeader + 0x20, data.size(), 8);
  return elf;
}

class ElfSectionReaderTest : public ::testing::Test {
 protected:
  DWORD ReadFile(const std::string& contents, Bytes* bytes) {
    const std::string path = root_.path() + "/file";
    FILE* file = fopen(path.c_str(), "wb");
    fwrite(contents.data(), 1, contents.size(), file);
    fclose(file);
    int fd = open(path.c_str(), O_RDONLY);
    DWORD result = ReadElfSection(fd, ".kvmsgtab", bytes);
    close(fd);
    return result;
  }
  testing::TemporaryRoot root_;
};

TEST_F(ElfSectionReaderTest, FindsTheSectionOfAWellFormedFile) {
  Bytes bytes;
  ASSERT_EQ(ReadFile(MakeElf(".kvmsgtab", "table bytes").bytes, &bytes), 0u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "table bytes");

  // The running test program stands for a file made by a real linker, with far more sections than
  // MakeElf writes.
  int fd = open(testing::OwnExecutable().c_str(), O_RDONLY);
  ASSERT_EQ(ReadElfSection(fd, kMessageTableSection, &bytes), 0u);
  close(fd);
  EXPECT_GT(bytes.size(), 16u);
}

TEST_F(ElfSectionReaderTest, ForeignAndDamagedFilesFailClearly) {
  const std::string good = MakeElf(".kvmsgtab", "data").bytes;
  const std::size_t dataHeader = MakeElf(".kvmsgtab", "data").dataHeader;
  // Each call damages a fresh copy of the good file, so a case differs from it in one field.
  auto changed = [&](std::size_t offset, std::uint64_t value, int size) {
    std::string image = good;
    Put(&image, offset, value, size);
    return image;
  };
  // Offsets near the top of 64 bits test the bounds arithmetic: ~0 - 8 plus a table of 192 bytes
  // wraps round to 183, which is less than the file's 288 and would pass a plain comparison of the
  // sum.
  const struct {
    const char* what;
    std::string contents;
    DWORD expected;
  } cases[] = {
      {"empty file", "", ERROR_BAD_FORMAT},
      {"text file", std::string(100, 'x'), ERROR_BAD_FORMAT},
      {"PE file", "MZ" + std::string(200, '\0'), ERROR_BAD_FORMAT},
      {"header cut short", good.substr(0, 40), ERROR_BAD_FORMAT},
      {"32-bit class", changed(4, 1, 1), ERROR_BAD_FORMAT},
      {"big-endian", changed(5, 2, 1), ERROR_BAD_FORMAT},
      {"section table past the end", changed(0x28, good.size() - 64, 8), ERROR_BAD_FORMAT},
      {"section table offset wraps", changed(0x28, ~std::uint64_t{0} - 8, 8), ERROR_BAD_FORMAT},
      {"odd section header size", changed(0x3A, 40, 2), ERROR_BAD_FORMAT},
      {"name table index out of range", changed(0x3E, 3, 2), ERROR_BAD_FORMAT},
      {"file cut inside the section table", good.substr(0, good.size() - 10), ERROR_BAD_FORMAT},
      {"data past the end", changed(dataHeader + 0x20, 1000, 8), ERROR_BAD_FORMAT},
      {"data offset wraps", changed(dataHeader + 0x18, ~std::uint64_t{0}, 8), ERROR_BAD_FORMAT},
      {"name offset outside the names", changed(dataHeader, 5000, 4), kErrorResourceTypeNotFound},
      {"no such section", MakeElf(".text", "data").bytes, kErrorResourceTypeNotFound},
      {"section name is a longer one", MakeElf(".kvmsgtab2", "data").bytes,
       kErrorResourceTypeNotFound},
      {"no sections", changed(0x3C, 0, 2), kErrorResourceTypeNotFound},
      {"section without file bytes", changed(dataHeader + 4, 8, 4), kErrorResourceDataNotFound},
      {"empty section", MakeElf(".kvmsgtab", "").bytes, kErrorResourceDataNotFound},
      {"section too large", changed(dataHeader + 0x20, kMaxSectionSize + 1, 8),
       kErrorResourceDataNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with three bytes in it, so the check for empty shows that a failed read clears the
    // caller's buffer.
    Bytes bytes(3, 0xAA);
    EXPECT_EQ(ReadFile(c.contents, &bytes), c.expected);
    EXPECT_TRUE(bytes.empty());
  }
}

// A directory opens without error but has no contents to read as a file, so the refusal must come
// from ReadElfSection itself.
TEST_F(ElfSectionReaderTest, DirectoryIsNoMessageFile) {
  int fd = open(root_.path().c_str(), O_RDONLY | O_DIRECTORY);
  Bytes bytes;
  EXPECT_EQ(ReadElfSection(fd, ".kvmsgtab", &bytes), static_cast<DWORD>(ERROR_BAD_FORMAT));
  close(fd);
}

}  // namespace
}  // namespace kv::eventlog
