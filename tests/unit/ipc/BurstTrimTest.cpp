// The end of a burst: only a burst is watched, and it ends only after kIdleTrimDelay in which no
// handler began or ran and no call was made; the next handler or call begins a new one.
#include "components/ipc/BurstTrim.h"

#include <gtest/gtest.h>

#include "components/ipc/Budgets.h"

namespace kv::ipc {
namespace {

using Clock = BurstTrim::Clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

TEST(BurstTrimTest, NothingIsWatchedUntilABurstBeginsAndOnlyItsFirstWakesTheWatcher) {
  BurstTrim trim;
  const Clock::time_point t0 = Clock::now();
  Clock::time_point next{};
  EXPECT_FALSE(trim.Ended(t0, &next));
  EXPECT_EQ(next, kNever) << "watched without a burst";
  EXPECT_TRUE(trim.Begin());
  EXPECT_FALSE(trim.Begin()) << "a burst under way woke the watcher again";
  EXPECT_FALSE(trim.Ended(t0, &next));
  EXPECT_EQ(next, t0 + kIdleTrimDelay);
  EXPECT_TRUE(trim.Ended(t0 + kIdleTrimDelay, &next)) << "a quiet burst never ended";
  EXPECT_EQ(next, kNever);
  EXPECT_TRUE(trim.Begin()) << "the next burst did not wake the watcher";
}

// Each row keeps the burst going in one way during its first kIdleTrimDelay.
TEST(BurstTrimTest, ABurstWithAHandlerBegunOrRunningOrACallMadeGoesOn) {
  struct Row {
    const char* name;
    void (*during)(BurstTrim&);
    void (*after)();
  } rows[] = {
      {"a handler begun", [](BurstTrim&) { ++Load().handlersEver; }, [] {}},
      {"a call made", [](BurstTrim& trim) { trim.CountCall(); }, [] {}},
      {"a handler still running", [](BurstTrim&) { ++Load().handlers; }, [] { --Load().handlers; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BurstTrim trim;
    const Clock::time_point t0 = Clock::now();
    Clock::time_point next{};
    trim.Mark();
    EXPECT_FALSE(trim.Ended(t0, &next));
    row.during(trim);
    EXPECT_FALSE(trim.Ended(t0 + kIdleTrimDelay, &next)) << "ended while it went on";
    EXPECT_EQ(next, t0 + 2 * kIdleTrimDelay);
    row.after();
    EXPECT_TRUE(trim.Ended(t0 + 2 * kIdleTrimDelay, &next)) << "never ended once quiet";
  }
}

}  // namespace
}  // namespace kv::ipc
