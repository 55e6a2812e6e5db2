// Result codes' fields and lines, and the trace lines they make.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "framework/ResultCode.h"
#include "framework/Trace.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

TEST(ResultCode, FailureTestAndFields) {
  struct Case {
    ResultCode code;
    bool failure;
    std::uint32_t line, module, flags, number;
  } cases[] = {
      {0x00000000, false, 0, 0, 0, 0},      {0x00000400, false, 0, 0, 0x400, 0},
      {0x000003FF, true, 0, 0, 0, 0x3FF},   {0x10A06002, true, 266, 6, 0, 2},
      {0x23E06401, true, 574, 6, 0x400, 1}, {0xFFF00000, false, 4095, 0, 0, 0},
      {0x10C06100, true, 268, 6, 0, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    EXPECT_EQ(IsFailure(c.code), c.failure);
    EXPECT_EQ(LineOf(c.code), c.line);
    EXPECT_EQ(ModuleOf(c.code), c.module);
    EXPECT_EQ(FlagsOf(c.code), c.flags);
    EXPECT_EQ(NumberOf(c.code), c.number);
  }
}

TEST(ResultCode, MadeFromTheStatementsOwnLine) {
  // The macro takes the line it stands on, so it must stay directly below this one.
  const std::uint32_t line = __LINE__ + 1;
  ResultCode code = KV_AGENT_RESULT(ErrSystemCall);
  EXPECT_EQ(code, MakeResultCode(line, 6, 0, 0x100));
  ResultCode relayDown = KV_RELAY_DOWN();
  // The mask drops the 12 line bits, which change whenever the code above moves.
  EXPECT_EQ(relayDown & 0xFFFFF, 0x06401u);
  // These also hold at compile time, so the codes can serve as constants: 268 is 0x10C, 388 is
  // 0x184.
  static_assert(MakeResultCode(268, 6, 0, 0x100) == 0x10C06100);
  static_assert(MakeResultCode(388, 6, 0, 0xD) == 0x1840600D);
}

TEST(Trace, FailureLineRendersExactly) {
  FakeModules fakes;
  // Set after the fakes are in place, so that nothing done while installing them can replace the
  // value.
  SetLastError(1063);
  TraceFailure(L"wWinMain", 56, 0x10C06100);
  std::vector<std::wstring> log = fakes.Journal("CodeLog");
  ASSERT_EQ(log.size(), 1u);
  // LINE is the argument 56, while line:268 is unpacked from the code's top bits, 0x10C.
  EXPECT_EQ(log[0],
            L"Write(1, 0x6000) FUN-->wWinMain,LINE-->56. Err=1063,Ret=0x10c06100(line:268)\n");
}

TEST(Trace, AssertionWritesOneLineAndGoesOn) {
  FakeModules fakes;
  void* pService = nullptr;
  bool after = false;
  // The failing assertion must stay on the very next line, or the expected number is wrong.
  const int assertLine = __LINE__ + 1;
  TbAssert(pService);
  after = true;
  // This condition holds and so writes nothing, which keeps the count below at one.
  TbAssert(after);
  std::vector<std::wstring> log = fakes.LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], L"TbAssert:(pService),LINE=" + std::to_wstring(assertLine) + L",FILE=" +
                        std::wstring(__FILE__, __FILE__ + sizeof(__FILE__) - 1));
}

TEST(Trace, LoggerIsCachedAndNeverReleased) {
  FakeModules fakes;
  ILog* first = GetLogger();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLogger(), first);
  EXPECT_EQ(fakes.Control("CodeLog").interfaceReleases.load(), 0);
}

}  // namespace

namespace {

// The cache is filled once per process, so the first fill is watched in a process of its own:
// the creator goes back to its module at once, the logger never does.
TEST(TraceDeathTest, FirstFillReleasesTheCreatorAndKeepsTheLogger) {
  // This style starts the test program afresh for the child, so tests that ran earlier cannot have
  // filled its cache.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The counts go to stderr because that is the stream the pattern is matched against. _Exit ends
  // the child without running destructors, so the fakes' tear-down cannot alter what was counted.
  EXPECT_EXIT(
      {
        FakeModules fakes;
        FakeControl& log = fakes.Control("CodeLog");
        ILog* first = GetLogger();
        bool same = first != nullptr && GetLogger() == first;
        std::fprintf(stderr, "same=%d creators=%d/%d interfaces=%d/%d\n", same ? 1 : 0,
                     log.creatorsMade.load(), log.creatorReleases.load(), log.interfacesMade.load(),
                     log.interfaceReleases.load());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "same=1 creators=1/1 interfaces=1/0");
}

// The last error is read once the logger is in hand: when the first fill changes it, the line
// shows what the fill left, not what the thread had before the trace.
TEST(TraceDeathTest, FailureTraceReadsTheLastErrorAfterObtainingTheLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeModules fakes;
        fakes.Control("CodeLog").factoryLastError = 87;
        SetLastError(1063);
        TraceFailure(L"wWinMain", 56, 0x10C06100);
        std::vector<std::wstring> lines = fakes.LogLines();
        std::fprintf(stderr, "%ls|\n", lines.empty() ? L"no line" : lines[0].c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "FUN-->wWinMain,LINE-->56\\. Err=87,Ret=0x10c06100\\(line:268\\)");
}

}  // namespace
