// Handles that are closed, never issued or of another kind fail with ERROR_INVALID_HANDLE and
// never reach an object.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Win32.h"

namespace {

// Checks that the Win32 calls resolve a handle value strictly: a live one reaches its own object,
// while a closed, altered, invented or mistyped one is refused. The events come from one helper,
// which makes an unnamed manual-reset event that starts unsignalled, so a wait with no timeout
// tells at once whether a SetEvent reached it. Refusals are mostly judged by return value and last
// error together, with the last error set to 0 first so that an earlier code cannot pass for the
// new one.
HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

TEST(HandleTable, ClosedHandleFailsEveryCall) {
  HANDLE event = NewEvent();
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(CloseHandle(event));

  SetLastError(0);
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Closing and creating in turn, a hundred times, gives the table every chance to hand out the slot
// just freed; the new value must differ from the old one even so.
TEST(HandleTable, StaleHandleNeverReachesTheObjectThatReusesItsSlot) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    HANDLE old = NewEvent();
    ASSERT_TRUE(CloseHandle(old));
    HANDLE reused = NewEvent();
    ASSERT_NE(reused, nullptr);
    EXPECT_NE(reused, old);

    EXPECT_FALSE(SetEvent(old));
    // The timeout shows that SetEvent on the old value did not signal the new event; had it got
    // through, this wait would return WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObject(reused, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(CloseHandle(old));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Still working here means that the refused CloseHandle(old) did not close the new event.
    EXPECT_TRUE(SetEvent(reused));
    EXPECT_TRUE(CloseHandle(reused));
  }
}

TEST(HandleTable, IssuedHandlesLookLikeWindowsHandles) {
  std::vector<HANDLE> handles;
  // All fifty stay open together, so the checks below see fifty different live values, not one
  // value issued again and again.
  for (int i = 0; i < 50; ++i) handles.push_back(NewEvent());
  for (HANDLE handle : handles) {
    SCOPED_TRACE(handle);
    EXPECT_NE(handle, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    // This is a pseudo-handle, a constant that stands for the calling thread; an event issued with
    // the same value would be taken for that thread.
    EXPECT_NE(handle, GetCurrentThread());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) % 4, 0u);
    EXPECT_TRUE(CloseHandle(handle));
  }
}

TEST(HandleTable, ValuesNeverIssuedAreInvalidHandles) {
  HANDLE live = NewEvent();
  int local = 0;
  uintptr_t liveValue = reinterpret_cast<uintptr_t>(live);
  // The last three values derive from a live handle: one flipped bit, or 70000 steps of four
  // (280000) past it. A lookup that compared only part of the value could take them for the live
  // event.
  const uintptr_t kValues[] = {0,
                               1,
                               4,
                               8,
                               0x1000,
                               0x7FFFFFFF,
                               reinterpret_cast<uintptr_t>(&local),
                               UINTPTR_MAX - 3,
                               liveValue ^ (uintptr_t{1} << 22),
                               liveValue ^ (uintptr_t{1} << 40),
                               liveValue + (uintptr_t{1} << 2) * 70000};
  for (uintptr_t value : kValues) {
    SCOPED_TRACE(testing::Message() << "handle 0x" << std::hex << value);
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // A stray SetEvent would give WAIT_OBJECT_0 here and a stray CloseHandle WAIT_FAILED, so the
  // timeout clears both at once.
  EXPECT_EQ(WaitForSingleObject(live, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(live));
}

// Windows ignores the two low bits of a kernel object's handle; a heap's or a manager's handle
// with them set is no handle.
TEST(HandleTable, TagBitsOfAKernelHandleAreIgnored) {
  HANDLE event = NewEvent();
  const uintptr_t value = reinterpret_cast<uintptr_t>(event);
  EXPECT_TRUE(SetEvent(reinterpret_cast<HANDLE>(value | 1)));
  // The event is manual-reset, so this wait leaves it signalled.
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(value | 3), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(value | 2)));
  SetLastError(0);
  // Closing through the tagged value must close the event itself, so the plain value is dead as
  // well.
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  SetLastError(0);
  EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(heap) | 1), 0, 16),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(HeapDestroy(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(heap) | 2)));
  // Success here also shows that the tagged HeapDestroy above left the heap in place.
  EXPECT_TRUE(HeapDestroy(heap));
}

TEST(HandleTable, HandleOfAnotherKindIsRefused) {
  HANDLE event = NewEvent();
  HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);

  SetLastError(0);
  EXPECT_EQ(HeapAlloc(event, 0, 16), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(GetProcessId(event), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(SetEvent(heap));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(heap, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Both objects must outlive the refused calls: a wrong-kind call may neither use nor release
  // them.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(HeapDestroy(heap));
}

// Pseudo-handles own nothing, so closing one succeeds and the process handle still resolves
// afterwards.
TEST(HandleTable, PseudoHandlesCloseWithoutEffect) {
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
}

TEST(HandleTable, FullTableFailsCleanlyAndRecovers) {
  std::vector<HANDLE> handles;
  for (;;) {
    HANDLE handle = NewEvent();
    if (!handle) break;
    handles.push_back(handle);
    // Without this limit a table that never fills would keep the loop running until memory ran
    // out.
    ASSERT_LT(handles.size(), 10'000'000u) << "the table has no bound";
  }
  // Read directly after the failed create, before another call can replace the code.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE(SetEvent(handles.front()));
  EXPECT_TRUE(SetEvent(handles.back()));
  for (HANDLE handle : handles) ASSERT_TRUE(CloseHandle(handle));

  // Succeeds only if the closes above gave their slots back.
  HANDLE again = NewEvent();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(CloseHandle(again));
}

TEST(HandleTable, ConcurrentOpenUseAndClose) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        HANDLE event = NewEvent();
        // A failed ASSERT returns from the lambda only, so it ends this thread's loop while the
        // others go on.
        ASSERT_NE(event, nullptr);
        ASSERT_TRUE(SetEvent(event));
        ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(CloseHandle(event));
        // Another thread may already hold the freed slot, so this also checks that a stale value
        // cannot signal a neighbour's event.
        ASSERT_FALSE(SetEvent(event));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
