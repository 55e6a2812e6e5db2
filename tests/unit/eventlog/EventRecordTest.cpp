// The record format of the log file and the line `sc events` prints.
#include "platform/eventlog/EventRecord.h"

#include <gtest/gtest.h>

#include "platform/Win32.h"

namespace kv::eventlog {
namespace {

// Holds the stored and printed forms of an event to exact strings, so a change in either shows up
// here. Sample builds a valid record with one insertion string and a text ending in CR LF; the
// encoding, round-trip and printing tests start from it and alter a copy. The rejection and
// type-name tests use literal input instead.
EventRecord Sample() {
  EventRecord record;
  record.time = "2024-05-01T12:34:56.789Z";
  record.source = "KvAgent";
  record.type = 4;
  record.id = 100;
  record.strings.emplace_back("KvAgent");
  record.text = "The KvAgent service was installed.\r\n";
  return record;
}

TEST(EventRecord, EncodesOneEscapedLine) {
  // The 1 after the id counts the insertion strings that follow, which separates them from the
  // text in last place. CR and LF inside the text become escapes, leaving one raw line feed to end
  // the record.
  EXPECT_EQ(EncodeEventRecord(Sample()),
            "2024-05-01T12:34:56.789Z\tKvAgent\t4\t100\t1\tKvAgent\t"
            "The KvAgent service was installed.\\r\\n\n");
}

TEST(EventRecord, RoundTripsAwkwardText) {
  EventRecord record = Sample();
  record.strings.clear();
  record.strings.emplace_back("tab\there");
  // An empty string still counts towards the three announced and shows only as two tabs in a row.
  record.strings.emplace_back("");
  record.strings.emplace_back("line\nbreak\r and \\ backslash \\t");
  record.text = "multi\r\nline \"quoted\"\r\n";
  record.id = 0xFFFFFFFFu;
  const PlatformString line = EncodeEventRecord(record);
  // The first raw line feed has to be the terminator; one let through from the strings or the text
  // would split the record.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  EventRecord decoded;
  ASSERT_TRUE(DecodeEventRecord(std::string_view(line).substr(0, line.size() - 1), &decoded));
  EXPECT_EQ(decoded.time, record.time);
  EXPECT_EQ(decoded.source, record.source);
  EXPECT_EQ(decoded.type, record.type);
  EXPECT_EQ(decoded.id, record.id);
  EXPECT_EQ(decoded.strings, record.strings);
  EXPECT_EQ(decoded.text, record.text);
}

TEST(EventRecord, RejectsLinesItDidNotWrite) {
  const char* lines[] = {
      "",
      "garbage",
      "t\tS\t4\t100\t1\ttext",         // one string announced, none given
      "t\tS\t4\t100\t0\tx\ttext",      // none announced, one given
      "t\tS\tfour\t100\t0\ttext",      // type not a number
      "t\tS\t4\t4294967296\t0\ttext",  // id beyond 32 bits
      "t\tS\t4\t-1\t0\ttext",
      "t\tS\t4\t100\t0\tbad \\q escape",
      "t\tS\t4\t100\t0\tends in \\",
      "t\tS\t4\t100\t0\tbad \\x41 escape",  // \x stands for the record marker 0x1E only
      "t\tS\t4\t100\t0\tcut \\x1",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EventRecord record;
    EXPECT_FALSE(DecodeEventRecord(line, &record));
  }
}

// A type outside the five known ones prints as its decimal number, so 3 is not read as error (1)
// plus warning (2).
TEST(EventRecord, NamesEachEventType) {
  const struct {
    std::uint32_t type;
    const char* name;
  } kRows[] = {{EVENTLOG_ERROR_TYPE, "error"},
               {EVENTLOG_WARNING_TYPE, "warning"},
               {EVENTLOG_INFORMATION_TYPE, "information"},
               {EVENTLOG_AUDIT_SUCCESS, "audit-success"},
               {EVENTLOG_AUDIT_FAILURE, "audit-failure"},
               {0, "0"},
               {3, "3"},
               {32, "32"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(EventTypeName(row.type), row.name);
  }
}

TEST(EventRecord, PrintsTheEventsLine) {
  EXPECT_EQ(FormatEventLine(Sample()),
            "time=2024-05-01T12:34:56.789Z source=KvAgent type=information id=100 "
            "text=\"The KvAgent service was installed.\"\n");
  EventRecord record = Sample();
  record.type = 1;
  record.id = 107;
  // Only the CR LF at the end is dropped; the inner one, the quotes, the backslash and the control
  // byte are printed as escapes.
  record.text = "Debug: \"a\\b\"\r\nnext\x01\r\n";
  EXPECT_EQ(FormatEventLine(record),
            "time=2024-05-01T12:34:56.789Z source=KvAgent type=error id=107 "
            "text=\"Debug: \\\"a\\\\b\\\"\\r\\nnext\\x01\"\n");
  record.text = "no line break";
  EXPECT_EQ(
      FormatEventLine(record),
      "time=2024-05-01T12:34:56.789Z source=KvAgent type=error id=107 text=\"no line break\"\n");
}

}  // namespace
}  // namespace kv::eventlog
