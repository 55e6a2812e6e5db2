// The relay's failure reports: the first of each kind at once, then one per interval carrying
// the number held back; many kinds at once each keep their own count.
#include <gtest/gtest.h>

#include <vector>

#include "agent/ReportLimiter.h"

namespace {

struct Step {
  std::uint32_t kind;
  std::uint64_t nowMs;
  bool admitted;
  std::uint32_t heldBack;
};

struct LimiterCase {
  const char* name;
  std::vector<Step> steps;
};

const LimiterCase kLimiterCases[] = {
    {"first of a kind at once, repeats held back and counted",
     {{0x50206, 10, true, 0},
      {0x50206, 11, false, 0},
      {0x50206, 500, false, 0},
      {0x50206, 1009, false, 0},
      {0x50206, 1010, true, 3},
      {0x50206, 1011, false, 0},
      {0x50206, 5000, true, 1},
      {0x50206, 9000, true, 0}}},
    {"each kind on its own",
     {{0x50206, 0, true, 0},
      {0x50208, 1, true, 0},
      {0x50206, 2, false, 0},
      {0x50208, 3, false, 0},
      {0x50208, 4, false, 0},
      {0x50206, 1000, true, 1},
      {0x50208, 1001, true, 2}}},
    {"a clock read before the first report still counts from it",
     {{7, 0, true, 0}, {7, 999, false, 0}, {7, 1000, true, 1}}},
};

TEST(ReportLimiter, FirstOfEachKindThenOnePerIntervalWithTheCount) {
  for (const LimiterCase& c : kLimiterCases) {
    SCOPED_TRACE(c.name);
    ReportLimiter limiter;
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      std::uint32_t heldBack = 99;
      EXPECT_EQ(limiter.Admit(step.kind, step.nowMs, &heldBack), step.admitted);
      EXPECT_EQ(heldBack, step.heldBack);
    }
  }
}

// More kinds than are tracked: the one reported longest ago gives up its place, and a kind that
// comes back after that is a first report again.
TEST(ReportLimiter, ANewKindTakesThePlaceOfTheOldest) {
  ReportLimiter limiter;
  std::uint32_t heldBack = 0;
  for (std::uint32_t kind = 1; kind <= ReportLimiter::kKinds; ++kind) {
    ASSERT_TRUE(limiter.Admit(kind, kind, &heldBack));
  }
  EXPECT_FALSE(limiter.Admit(1, 100, &heldBack));
  // Kind 1, reported longest ago, gives up its place, and its count with it.
  EXPECT_TRUE(limiter.Admit(ReportLimiter::kKinds + 1, 101, &heldBack));
  EXPECT_TRUE(limiter.Admit(1, 102, &heldBack));
  EXPECT_EQ(heldBack, 0u);
  EXPECT_FALSE(limiter.Admit(3, 103, &heldBack)) << "kind 3 is still tracked";
}

}  // namespace
