// What one ILog::Write puts in the log: the prefix, the message rendered with the Windows wide
// conventions, argument text escaped so it cannot end the line, exactly one "\n", bounded length.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include "platform/Win32.h"
#include "tests/unit/components/ComponentTestSupport.h"

namespace {

using kv::test::ComponentRef;
using kv::test::ParseLogLine;
using kv::test::ReadLines;

// One call to Write and the text it must leave. The lambdas capture nothing, so each converts to
// the plain function pointer, and a row can pass whatever argument types its format needs.
struct RenderCase {
  const char* name;
  void (*write)(ILog* log);
  const char* message;  // UTF-8, as it must appear after the prefix
};

// Each row must write exactly one line, because the test pairs lines with rows by position.
const RenderCase kRenderCases[] = {
    {"failure trace",
     [](ILog* log) {
       // The hexadecimal digits come out in lower case whatever the source spelling: 0x10C06100u
       // gives 10c06100.
       log->Write(1, 0x6000, L"FUN-->%s,LINE-->%d. Err=%d,Ret=0x%x(line:%d)\n", L"wWinMain", 56,
                  1063, 0x10C06100u, 268);
     },
     "FUN-->wWinMain,LINE-->56. Err=1063,Ret=0x10c06100(line:268)"},
    {"assertion, no line end in the format",
     [](ILog* log) {
       // In a wide format %s takes wide text and %S 8-bit text, the reverse of what a POSIX
       // wprintf does with %s. The format has no line feed, yet the line still has to be ended.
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
       // A long is 32 bits under the Windows conventions, so %lu must read a DWORD and no more,
       // even where the platform's own long is 64 bits wide.
       log->Write(1, 0x6000, L"Agent->SetStatus: (%lu, %lu)\n", DWORD{4}, DWORD{0xFFFFFFFF});
     },
     "Agent->SetStatus: (4, 4294967295)"},
    {"flags, width, precision",
     [](ILog* log) {
       // Zero padding counts the digits, so 0xAB in %05x becomes 000ab, and the precision in %.2s
       // cuts "wide" to "wi".
       log->Write(1, 0x6000, L"[%5d|%-5d|%05x|%.2s|%3S|%+d]\n", 42, -7, 0xABu, L"wide", "ab", 3);
     },
     "[   42|-7   |000ab|wi| ab|+3]"},
    {"star width and precision",
     [](ILog* log) { log->Write(1, 0x6000, L"[%*d|%-*s|%.*s]\n", 4, 7, 3, L"x", 2, L"abc"); },
     "[   7|x  |ab]"},
    {"64-bit and short sizes",
     [](ILog* log) {
       // The size prefixes keep only the low bits of the promoted argument: 0x12345 as %hx leaves
       // 2345, and 0x1FF as %hhd leaves 0xFF, which is -1 as a signed byte.
       log->Write(1, 0x6000, L"%I64x %lld %llu %hx %hhd\n", 0x123456789ABull, -5LL,
                  18446744073709551615ull, 0x12345, 0x1FF);
     },
     "123456789ab -5 18446744073709551615 2345 -1"},
    {"percent and unknown conversion", [](ILog* log) { log->Write(1, 0x6000, L"100%% done %q\n"); },
     "100% done %q"},
    {"null strings",
     [](ILog* log) {
       // The casts give the variable arguments a real pointer type; a bare nullptr would not say
       // which kind of text is meant.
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
       // The line feed in the argument must come out as a backslash and an n. Written raw, it
       // would let the caller's text start a second line that looks like a genuine failure trace.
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
    {"plain integers at their limits",
     [](ILog* log) {
       // INT_MIN has no positive counterpart in an int, so a renderer that simply negates the
       // value would overflow here. The zeros check that a number without significant digits still
       // prints one.
       log->Write(1, 0x6000, L"%d %d %i %d %u %x %X %o %o\n", INT_MIN, INT_MAX, 0, -1, UINT_MAX,
                  0xABCDEF0u, 0xABCDEF0u, 8u, 0u);
     },
     "-2147483648 2147483647 0 -1 4294967295 abcdef0 ABCDEF0 10 0"},
    {"plain integers of every size",
     [](ILog* log) {
       // Values are chosen so the sign bit of the reduced size is set: 0x18000 keeps 0x8000, which
       // is -32768 as %hd but 32768 as %hu, and 0x180 keeps 0x80, which is -128. The octal value
       // is 2 to the 63rd, a 1 followed by 21 zeros.
       log->Write(1, 0x6000, L"%I64d %I64u %lld %llX %I64o %hd %hu %hhd %hhx %lu %ld %zu\n",
                  INT64_MIN, UINT64_MAX, INT64_MAX, 0xFEDCBA9876543210ull, 0x8000000000000000ull,
                  0x18000, 0x18000, 0x180, 0x1AB, 4294967295ul, -2L, size_t{77});
     },
     "-9223372036854775808 18446744073709551615 9223372036854775807 FEDCBA9876543210 "
     "1000000000000000000000 -32768 32768 -128 ab 4294967295 -2 77"},
    {"escapes on both sides of a 16-character block",
     [](ILog* log) {
       // Control characters sit on both sides of the block edge: \x01 is the 16th character of the
       // format's literal, and the tab is the 17th of the first argument. The other two each
       // follow 32 characters, so they stand alone after two full blocks. The \x01 also shows that
       // control characters in the format itself are escaped.
       log->Write(1, 0x6000, L"0123456789abcde\x01%s|%s\n", L"0123456789abcdef\t0123456789abcde\n",
                  L"0123456789abcdef0123456789abcdef\x7f");
     },
     "0123456789abcde\\x010123456789abcdef\\t0123456789abcde\\n|"
     "0123456789abcdef0123456789abcdef\\x7f"},
    {"non-ASCII within a block",
     [](ILog* log) { log->Write(1, 0x6000, L"%s\n", L"0123456789\u00e9bcdef0123456789\u2028"); },
     "0123456789\xc3\xa9"
     "bcdef0123456789\\u2028"},
    {"a literal percent, then a literal past 16 characters",
     [](ILog* log) { log->Write(1, 0x6000, L"%d%%0123456789abcdef\x85z\n", 5); },
     "5%0123456789abcdef\\x85z"},
};

class CodeLogLineTest : public kv::test::LogDirTest {};

TEST_F(CodeLogLineTest, RendersEachFormatAsOneEscapedLine) {
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  // All rows go through one logger before anything is read back, so text left over from one line
  // would show up in the next.
  for (const RenderCase& row : kRenderCases) row.write(log.get());

  std::vector<std::string> lines = ReadLines(LogFile());
  // A row that split into two lines, or wrote none, is caught here. It has to stop the test, since
  // the loop below indexes the table by line number.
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
  // The second line differs in both level and tag, so a prefix with fixed values cannot pass. The
  // tag appears as bare lower-case hexadecimal, 0xA8000 as a8000.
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
  // Three ways to pass the limit: a long argument, a padding width of 9000, and 3000 line feeds
  // that only grow too long once each becomes two characters.
  log->Write(1, 0x6000, L"text=%s\n", longText.c_str());
  log->Write(1, 0x6000, L"number=%9000d\n", 5);
  log->Write(1, 0x6000, L"escapes=%S\n", std::string(3000, '\n').c_str());

  std::vector<std::string> lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    // At most 4096 characters; an escape that no longer fits whole is left out.
    EXPECT_LE(line.size(), 4096u);
    // The lower bound shows that the line is filled up to the limit, with slack just for an escape
    // that did not fit.
    EXPECT_GE(line.size(), 4096u - 3);
    EXPECT_EQ(line.substr(line.size() - 5), "[cut]");
    EXPECT_TRUE(ParseLogLine(line).ok);
  }
  // No escape is split by the cut: the text before the marker is whole "\n" pairs.
  std::string escapes = ParseLogLine(lines[2]).message;
  // Takes off the 8 characters of "escapes=" in front and the 5 of "[cut]" behind.
  escapes = escapes.substr(8, escapes.size() - 8 - 5);
  // An odd length would mean a lone backslash was left before the marker.
  EXPECT_EQ(escapes.size() % 2, 0u);
  EXPECT_EQ(escapes.find_first_not_of("\\n"), std::string::npos);
}

// A number that reaches the end of the line keeps the digits that fit, as any cut text does.
TEST_F(CodeLogLineTest, NumberAtTheLineEndIsCutAfterTheDigitsThatFit) {
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  log->Write(1, 0x6000, L"x\n");
  std::vector<std::string> probe = ReadLines(LogFile());
  ASSERT_EQ(probe.size(), 1u);
  // The prefix length is measured because it holds the process and thread ids, whose digits vary
  // from run to run. The probe's message is the single character x, hence the minus one.
  const size_t prefix = probe[0].size() - 1;
  // 4096 characters, "[cut]" included: three digits of the number still fit.
  const std::wstring text(4096 - 5 - prefix - 3, L't');
  // Prefix, text, three digits and the five-character marker add up to 4096, so 123456789 is cut
  // to 123 and, below, abcdef to abc.
  log->Write(1, 0x6000, L"%s%d\n", text.c_str(), 123456789);
  log->Write(1, 0x6000, L"%s%x\n", text.c_str(), 0xABCDEFu);

  std::vector<std::string> lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), 3u);
  const std::string body(text.size(), 't');
  EXPECT_EQ(ParseLogLine(lines[1]).message, body + "123[cut]");
  EXPECT_EQ(ParseLogLine(lines[2]).message, body + "abc[cut]");
}

// Formats a time the way the log prefix begins. The fields have fixed width and run from year to
// second, so comparing two such strings as text compares the times.
std::string LocalSecond(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Lines written on either side of a change of second each carry the second they were written in.
TEST_F(CodeLogLineTest, PrefixTimeFollowsTheClockAcrossSeconds) {
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  // For each line, the second read just before its write and the second read just after it.
  std::vector<std::pair<std::string, std::string>> bounds;
  auto writeSome = [&] {
    for (int i = 0; i < 3; ++i) {
      std::string before = LocalSecond(std::chrono::system_clock::now());
      log->Write(1, 0x6000, L"tick\n");
      bounds.emplace_back(before, LocalSecond(std::chrono::system_clock::now()));
    }
  };
  // Measured on the steady clock, so that a wall clock that stands still fails the test instead of
  // holding it for good. The ten seconds cover both changes together.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  writeSome();
  for (int change = 0; change < 2; ++change) {
    // Waits from the last line's closing second, so the next three lines start in a different one.
    // With two changes the log ends up with nine lines.
    const std::string last = bounds.back().second;
    while (LocalSecond(std::chrono::system_clock::now()) == last) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock did not move on";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writeSome();
  }
  std::vector<std::string> lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), bounds.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first 19 characters are the date and time down to the second, as in 2000-01-01 00:00:00.
    const std::string second = lines[i].substr(0, 19);
    // A write may itself straddle a change of second, so either bound is accepted rather than one
    // exact value.
    EXPECT_TRUE(bounds[i].first <= second && second <= bounds[i].second)
        << "line " << i << ": " << lines[i] << " written between " << bounds[i].first << " and "
        << bounds[i].second;
  }
}

// A failure trace reads the thread's last error after obtaining the logger; writing a line
// must leave it as it was.
TEST_F(CodeLogLineTest, WriteKeepsTheThreadsLastError) {
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  // Set after the logger is made, since loading its module could change the value.
  SetLastError(1063);
  log->Write(1, 0x6000, L"line\n");
  EXPECT_EQ(GetLastError(), 1063u);
  // Shows that a line was really written; a Write that did nothing would keep the error too.
  EXPECT_EQ(ReadLines(LogFile()).size(), 1u);
}

}  // namespace
