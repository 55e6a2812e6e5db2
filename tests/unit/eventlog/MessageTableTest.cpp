// The message table the executable carries: found in its ELF section, with every text exact, and
// lookups in damaged tables that fail with a code instead of reading outside the table.
#include "platform/eventlog/MessageTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/eventlog/ElfSectionReader.h"
#include "tests/unit/eventlog/EventLogTestSupport.h"

namespace kv::eventlog {
namespace {

Bytes OwnMessageTable() {
  Bytes table;
  int fd = open(testing::OwnExecutable().c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ReadElfSection(fd, kMessageTableSection, &table), 0u);
  close(fd);
  return table;
}

TEST(MessageTable, CarriesTheAgentMessagesExactly) {
  const struct {
    DWORD id;
    const wchar_t* text;
  } messages[] = {
      {100, L"The %1 service was installed.\r\n"},
      {101, L"The %1 service was removed.\r\n"},
      {102, L"The %1 service could not be removed.\r\n"},
      {103, L"The control handler could not be installed.\r\n"},
      {104, L"The initialization process failed.\r\n"},
      {105, L"The service was started.\r\n"},
      {106, L"The service received an unsupported request.\r\n"},
      {107, L"Debug: %1\r\n"},
      {108, L"The service was stopped.\r\n"},
  };
  const Bytes table = OwnMessageTable();
  for (const auto& message : messages) {
    SCOPED_TRACE(message.id);
    PlatformWString text;
    ASSERT_EQ(FindMessage(table, message.id, &text), 0u);
    EXPECT_EQ(text, message.text);
  }
  PlatformWString text;
  EXPECT_EQ(FindMessage(table, 99, &text), kErrorMessageNotFound);
  EXPECT_EQ(FindMessage(table, 109, &text), kErrorMessageNotFound);
  EXPECT_EQ(FindMessage(table, 0x40000064, &text), kErrorMessageNotFound);
}

// A table of one block, ids 5..6, built by hand.
Bytes SmallTable() {
  const std::uint8_t bytes[] = {
      1,  0, 0, 0,                                       // one block
      5,  0, 0, 0, 6,    0,    0,    0,    16, 0, 0, 0,  // ids 5..6, entries at 16
      8,  0, 1, 0, 'A',  0,    0,    0,                  // id 5: "A"
      12, 0, 1, 0, 0x3D, 0xD8, 0x00, 0xDE, 0,  0, 0, 0,  // id 6: U+1F600 as a surrogate pair
  };
  return Bytes(std::begin(bytes), std::end(bytes));
}

TEST(MessageTable, DecodesUtf16AndWalksEntries) {
  PlatformWString text;
  ASSERT_EQ(FindMessage(SmallTable(), 5, &text), 0u);
  EXPECT_EQ(text, L"A");
  ASSERT_EQ(FindMessage(SmallTable(), 6, &text), 0u);
  EXPECT_EQ(text, PlatformWString(1, static_cast<wchar_t>(0x1F600)));
}

TEST(MessageTable, DamagedTablesFailWithInvalidData) {
  const struct {
    const char* what;
    std::size_t offset;  // byte to change, or the new size when cut
    int value;           // -1: cut the table to offset bytes
    DWORD id;
  } cases[] = {
      {"empty", 0, -1, 5},
      {"block header cut", 10, -1, 5},
      {"block count too large", 0, 9, 5},
      {"entry offset past the end", 12, 200, 5},
      {"entry length zero", 16, 0, 5},
      {"entry length past the end", 16, 250, 5},
      {"8-bit entry", 18, 0, 5},
      {"second entry cut", 26, -1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes table = SmallTable();
    if (c.value < 0) {
      table.resize(c.offset);
    } else {
      table[c.offset] = static_cast<std::uint8_t>(c.value);
    }
    PlatformWString text;
    EXPECT_EQ(FindMessage(table, c.id, &text), static_cast<DWORD>(ERROR_INVALID_DATA));
  }
}

}  // namespace
}  // namespace kv::eventlog
