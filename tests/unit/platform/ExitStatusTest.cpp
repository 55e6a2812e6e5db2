// A process's exit status as the result code's failure test sees it.
#include "platform/posix/ExitStatus.h"

#include <gtest/gtest.h>

namespace {

struct ExitStatusCase {
  uint32_t result;
  int status;
};

constexpr ExitStatusCase kCases[] = {
    {0x00000000u, 0},   {0x10C06000u, 0},  // success with a line and module field
    {0xFFFFFC00u, 0},                      // every bit but the number field
    {0x10C06100u, 255},                    // a failure whose low byte is 0 must not exit 0
    {0x05B06110u, 16},  {0x10A06002u, 2},   {0x00000001u, 1},
    {0x000003FFu, 255}, {0x00000200u, 255}, {0xFFFFFFFFu, 255},
};

TEST(ExitStatus, FollowsTheResultsFailureTest) {
  for (const ExitStatusCase& row : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "result 0x" << row.result);
    EXPECT_EQ(kv::platform::ExitStatusFromResult(row.result), row.status);
  }
}

}  // namespace
