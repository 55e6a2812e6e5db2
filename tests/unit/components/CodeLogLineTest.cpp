// What one ILog::Write puts in the log: the prefix, the message rendered with the Windows wide
// conventions, argument text escaped so it cannot end the line, exactly one "\n", bounded length.
#include <unistd.h>

#include "platform/Win32.h"
#include "tests/unit/components/ComponentTestSupport.h"

namespace {

using kv::test::ComponentRef;
using kv::test::ParseLogLine;
using kv::test::ReadLines;

struct RenderCase {
  const char* name;
  void (*write)(ILog* log);
  const char* message;  // UTF-8, as it must appear after the prefix
};

const RenderCase kRenderCases[] = {
    {"failure trace",
     [](ILog* log) {
       log->Write(1, 0x6000, L"FUN-->%s,LINE-->%d. Err=%d,Ret=0x%x(line:%d)\n", L"wWinMain", 56,
                  1063, 0x10C06100u, 268);
     },
     "FUN-->wWinMain,LINE-->56. Err=1063,Ret=0x10c06100(line:268)"},
    {"assertion, no line end in the format",
     [](ILog* log) {
       log->Write(1, 0x6000, L"TbAssert:(%s),LINE=%d,FILE=%S", L"dwControl == 1", 42,
                  "agent/Service.cpp");
     },
     "TbAssert:(dwControl == 1),LINE=42,FILE=agent/Service.cpp"},
    {"loader failure",
     [](ILog* log) {
       log->Write(1, 0x6000, L"Failed to Load lib (Err=0x%x) %S", 0x10A06002u, "Transmit");
     },
     "Failed to Load lib (Err=0x10a06002) Transmit"},
    {"32-bit %lu",
     [](ILog* log) {
       log->Write(1, 0x6000, L"Agent->SetStatus: (%lu, %lu)\n", DWORD{4}, DWORD{0xFFFFFFFF});
     },
     "Agent->SetStatus: (4, 4294967295)"},
    {"flags, width, precision",
     [](ILog* log) {
       log->Write(1, 0x6000, L"[%5d|%-5d|%05x|%.2s|%3S|%+d]\n", 42, -7, 0xABu, L"wide", "ab", 3);
     },
     "[   42|-7   |000ab|wi| ab|+3]"},
    {"star width and precision",
     [](ILog* log) { log->Write(1, 0x6000, L"[%*d|%-*s|%.*s]\n", 4, 7, 3, L"x", 2, L"abc"); },
     "[   7|x  |ab]"},
    {"64-bit and short sizes",
     [](ILog* log) {
       log->Write(1, 0x6000, L"%I64x %lld %llu %hx %hhd\n", 0x123456789ABull, -5LL,
                  18446744073709551615ull, 0x12345, 0x1FF);
     },
     "123456789ab -5 18446744073709551615 2345 -1"},
    {"percent and unknown conversion", [](ILog* log) { log->Write(1, 0x6000, L"100%% done %q\n"); },
     "100% done %q"},
    {"null strings",
     [](ILog* log) {
       log->Write(1, 0x6000, L"%s/%S\n", static_cast<const wchar_t*>(nullptr),
                  static_cast<const char*>(nullptr));
     },
     "(null)/(null)"},
    {"characters, wide and 8-bit",
     [](ILog* log) { log->Write(1, 0x6000, L"%c%C%hc%lc\n", L'W', 'n', 'h', L'l'); }, "Wnhl"},
    {"non-ASCII text leaves as UTF-8",
     [](ILog* log) { log->Write(1, 0x6000, L"%s %S\n", L"caf\u00e9 \u20ac", "\xc3\xa9t\xc3\xa9"); },
     "caf\xc3\xa9 \xe2\x82\xac \xc3\xa9t\xc3\xa9"},
    {"forged line in a wide argument",
     [](ILog* log) {
       log->Write(1, 0x6000, L"Service->ParseStandardArgs: lpCmdLine=%s, Ret=0x%x.\n",
                  L"-x\nFUN-->forged,LINE-->1.", 0u);
     },
     "Service->ParseStandardArgs: lpCmdLine=-x\\nFUN-->forged,LINE-->1., Ret=0x0."},
    {"control characters in an 8-bit argument",
     [](ILog* log) { log->Write(1, 0x6000, L"%S|\n", "a\r\nb\tc\x01\x1b\x7f"); },
     "a\\r\\nb\\tc\\x01\\x1b\\x7f|"},
    {"argument ending in a line feed", [](ILog* log) { log->Write(1, 0x6000, L"%s", L"tail\n"); },
     "tail\\n"},
    {"C1 and Unicode line separators",
     [](ILog* log) { log->Write(1, 0x6000, L"%s\n", L"x\u0085y\u2028z\u2029"); },
     "x\\x85y\\u2028z\\u2029"},
    {"character argument", [](ILog* log) { log->Write(1, 0x6000, L"[%c]\n", L'\n'); }, "[\\n]"},
    {"line feed inside the format", [](ILog* log) { log->Write(1, 0x6000, L"a\nb\r\n\n"); },
     "a\\nb"},
};

class CodeLogLineTest : public kv::test::LogDirTest {};

TEST_F(CodeLogLineTest, RendersEachFormatAsOneEscapedLine) {
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  for (const RenderCase& row : kRenderCases) row.write(log.get());

  std::vector<std::string> lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), std::size(kRenderCases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kRenderCases[i].name);
    kv::test::ParsedLine parsed = ParseLogLine(lines[i]);
    ASSERT_TRUE(parsed.ok) << lines[i];
    EXPECT_EQ(parsed.message, kRenderCases[i].message);
  }
}

TEST_F(CodeLogLineTest, PrefixNamesProcessThreadLevelAndTag) {
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  log->Write(1, 0x6000, L"Agent->ServiceMain: Entering\n");
  log->Write(3, 0xA8000, L"other\n");

  std::vector<std::string> lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  kv::test::ParsedLine first = ParseLogLine(lines[0]);
  kv::test::ParsedLine second = ParseLogLine(lines[1]);
  ASSERT_TRUE(first.ok) << lines[0];
  ASSERT_TRUE(second.ok) << lines[1];
  EXPECT_EQ(first.pid, static_cast<unsigned long>(getpid()));
  EXPECT_EQ(first.tid, static_cast<unsigned long>(GetCurrentThreadId()));
  EXPECT_EQ(first.level, 1u);
  EXPECT_EQ(first.tag, "6000");
  EXPECT_EQ(first.message, "Agent->ServiceMain: Entering");
  EXPECT_EQ(second.level, 3u);
  EXPECT_EQ(second.tag, "a8000");
}

TEST_F(CodeLogLineTest, LongLinesAreCutAndMarked) {
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  std::wstring longText(10000, L'a');
  log->Write(1, 0x6000, L"text=%s\n", longText.c_str());
  log->Write(1, 0x6000, L"number=%9000d\n", 5);
  log->Write(1, 0x6000, L"escapes=%S\n", std::string(3000, '\n').c_str());

  std::vector<std::string> lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    // At most 4096 characters; an escape that no longer fits whole is left out.
    EXPECT_LE(line.size(), 4096u);
    EXPECT_GE(line.size(), 4096u - 3);
    EXPECT_EQ(line.substr(line.size() - 5), "[cut]");
    EXPECT_TRUE(ParseLogLine(line).ok);
  }
  // No escape is split by the cut: the text before the marker is whole "\n" pairs.
  std::string escapes = ParseLogLine(lines[2]).message;
  escapes = escapes.substr(8, escapes.size() - 8 - 5);
  EXPECT_EQ(escapes.size() % 2, 0u);
  EXPECT_EQ(escapes.find_first_not_of("\\n"), std::string::npos);
}

// A failure trace reads the thread's last error after obtaining the logger; writing a line
// must leave it as it was.
TEST_F(CodeLogLineTest, WriteKeepsTheThreadsLastError) {
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  SetLastError(1063);
  log->Write(1, 0x6000, L"line\n");
  EXPECT_EQ(GetLastError(), 1063u);
  EXPECT_EQ(ReadLines(LogFile()).size(), 1u);
}

}  // namespace
