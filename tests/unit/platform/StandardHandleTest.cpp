// The standard handles: descriptors 0 to 2 as file handles, and no console to attach beyond them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/Win32.h"

namespace {

// Points descriptor 2 at a pipe for the test's span, and back.
class ErrorToPipe {
 public:
  ErrorToPipe() {
    saved_ = dup(2);
    EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0);
    dup2(ends_[1], 2);
  }
  ~ErrorToPipe() {
    dup2(saved_, 2);
    close(saved_);
    close(ends_[0]);
    close(ends_[1]);
  }
  std::string Read() {
    char buffer[256] = {};
    ssize_t got = read(ends_[0], buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

 private:
  int saved_ = -1;
  int ends_[2] = {-1, -1};
};

TEST(StandardHandle, StandardErrorWritesToDescriptorTwoAndOutlivesAClose) {
  ErrorToPipe error;
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), handle);  // one handle, as the process has one
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(handle, "line\n", 5, &written, nullptr)) << GetLastError();
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(error.Read(), "line\n");
  // Closing the handle leaves the descriptor to the C library; the next call gives a new one.
  EXPECT_TRUE(CloseHandle(handle));
  HANDLE again = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(again, nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(again, "more\n", 5, &written, nullptr)) << GetLastError();
  EXPECT_EQ(error.Read(), "more\n");
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  EXPECT_EQ(GetFileType(again), static_cast<DWORD>(FILE_TYPE_PIPE));
}

TEST(StandardHandle, AClosedDescriptorHasNoHandle) {
  HANDLE before = GetStdHandle(STD_INPUT_HANDLE);
  if (before != nullptr && before != INVALID_HANDLE_VALUE) CloseHandle(before);
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  SetLastError(4242);
  EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), nullptr);
  dup2(saved, 0);
  close(saved);
}

TEST(StandardHandle, OtherNumbersAndAttachingAConsoleFail) {
  SetLastError(0);
  EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(AttachConsole(ATTACH_PARENT_PROCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
