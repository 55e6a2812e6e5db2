// The failure count and the action it picks, at the edges of the reset period.
#include <gtest/gtest.h>

#include "platform/scm/FailureCount.h"

namespace {

using kv::scm::ActionFor;
using kv::scm::AfterFailure;
using kv::scm::FailureActions;
using kv::scm::FailureCount;

// Runs tables through AfterFailure, which derives the next count from the previous one, the time
// and the reset period, and through ActionFor, which turns a count into an action. The count that
// the first yields is the kind of value the second takes, though the tables test them apart.
TEST(FailureCount, StartsAgainOnceTheResetPeriodHasPassed) {
  constexpr int64_t kLast = 1000000;
  const struct {
    const char* what;
    FailureCount previous;
    int64_t now;
    DWORD resetPeriod;
    DWORD count;
  } cases[] = {
      {"the first failure", {0, 0}, kLast, 60, 1},
      {"within the period", {2, kLast}, kLast + 59, 60, 3},
      {"just as the period ends", {2, kLast}, kLast + 60, 60, 1},
      {"after the period", {2, kLast}, kLast + 61, 60, 1},
      {"a period of 0: every failure the first", {2, kLast}, kLast, 0, 1},
      {"INFINITE never resets", {2, kLast}, kLast + 100000000, INFINITE, 3},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    // With the last failure at 1000000 and a period of 60, a failure at 1000059 raises 2 to 3,
    // while one at 1000060 starts again at 1.
    FailureCount next = AfterFailure(row.previous, row.now, row.resetPeriod);
    EXPECT_EQ(next.count, row.count);
    EXPECT_EQ(next.lastFailure, row.now);
  }
}

// Count 2 takes the second entry, delay 20; count 9 is past the three entries and takes the third.
TEST(FailureCount, TheNthFailureTakesTheNthActionAndTheLastRepeats) {
  FailureActions failure;
  failure.actions = {{SC_ACTION_RESTART, 10}, {SC_ACTION_RESTART, 20}, {SC_ACTION_NONE, 0}};
  const struct {
    DWORD count;
    SC_ACTION_TYPE type;
    DWORD delay;
  } cases[] = {{0, SC_ACTION_NONE, 0},
               {1, SC_ACTION_RESTART, 10},
               {2, SC_ACTION_RESTART, 20},
               {3, SC_ACTION_NONE, 0},
               {9, SC_ACTION_NONE, 0}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.count);
    SC_ACTION action = ActionFor(failure, row.count);
    EXPECT_EQ(action.Type, row.type);
    EXPECT_EQ(action.Delay, row.delay);
  }
  // An empty list has no last action to repeat, so the answer is SC_ACTION_NONE.
  EXPECT_EQ(ActionFor(FailureActions{}, 1).Type, SC_ACTION_NONE);
}

}  // namespace
