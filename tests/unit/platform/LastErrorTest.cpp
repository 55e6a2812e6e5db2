// The last error is kept per thread.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Win32.h"

namespace {

// Sets different codes on two threads: the new thread starts at ERROR_SUCCESS, and the code it
// sets does not replace the first thread's.
TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenByOtherThread = 0xDEAD;
  std::thread other([&] {
    seenByOtherThread = GetLastError();
    SetLastError(ERROR_INVALID_HANDLE);
  });
  other.join();
  EXPECT_EQ(seenByOtherThread, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
