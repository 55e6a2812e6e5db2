// Events and the wait results a Windows program relies on.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Win32.h"

namespace {

// Drives events through creation, setting, resetting and waiting, and checks the wait result after
// each change of state. A manual-reset event stays signalled until ResetEvent, while an auto-reset
// event is cleared by the wait it satisfies. Zero or short timeouts probe the state without
// hanging when the event is not signalled.
TEST(Event, ManualResetStaysSignalledUntilReset) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(SetEvent(event));  // setting twice does not count twice
  EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

TEST(Event, SetOnAnotherThreadEndsAnInfiniteWait) {
  for (BOOL manual : {TRUE, FALSE}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    HANDLE event = CreateEventW(nullptr, manual, FALSE, nullptr);
    std::thread setter([event] { SetEvent(event); });
    // The setter may run before or after this wait begins; both orders work because the signal
    // stays until a wait takes it.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    // The infinite wait has consumed an auto-reset signal but not a manual one.
    EXPECT_EQ(WaitForSingleObject(event, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
  }
}

TEST(Event, CreationSucceedsWithNoErrorAndRefusesNames) {
  // A stale error is planted so that ERROR_SUCCESS below proves that creation overwrites it.
  SetLastError(ERROR_ACCESS_DENIED);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(CloseHandle(event));

  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"KvNamed"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Wait, OnTheCallersOwnProcessOrThreadTimesOut) {
  // A process or thread becomes signalled when it ends, so a running caller can only time out on
  // itself.
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 5), WAIT_TIMEOUT);
}

}  // namespace
