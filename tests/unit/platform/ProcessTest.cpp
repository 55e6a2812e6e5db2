// Process identity and process handles: a handle to a child is signalled once the child exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "platform/Win32.h"
#include "tests/support/ChildProcess.h"

namespace {

// A child that runs until its standard input closes.
struct Child {
  pid_t pid = -1;
  int input = -1;
};

// The caller holds the write end of the pipe and so decides when cat exits. If the pipe or the
// start fails, pid stays or becomes -1, which the caller must check first.
Child StartCat() {
  int fds[2];
  Child child;
  // Without O_CLOEXEC cat would inherit the write end of its own input. It would then never see
  // the end of it, and closing the caller's descriptor would not stop it.
  if (pipe2(fds, O_CLOEXEC) != 0) return child;
  kv::test::ChildCommand launch;
  launch.program = "cat";
  launch.descriptors = {{0, fds[0]}};
  if (kv::test::StartChild(launch, &child.pid) != 0) child.pid = -1;
  close(fds[0]);
  child.input = fds[1];
  return child;
}

TEST(Process, HandleToChildIsSignalledWhenItExits) {
  Child child = StartCat();
  ASSERT_GT(child.pid, 0);
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(child.pid));
  ASSERT_NE(process, nullptr) << GetLastError();
  EXPECT_EQ(GetProcessId(process), static_cast<DWORD>(child.pid));
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  // A wait of 0 only polls, while this one has to sleep and run into its timeout.
  EXPECT_EQ(WaitForSingleObject(process, 20), WAIT_TIMEOUT);

  // This was the last write end, so cat reads end of file and exits.
  close(child.input);
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);  // exited, not yet reaped
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);  // and stays so once reaped
  EXPECT_TRUE(CloseHandle(process));

  // The handle was closed just above, so a second close must report it as invalid.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(process));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The pid is gone now; Windows answers ERROR_INVALID_PARAMETER for such a pid.
  SetLastError(0);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Process, PidZeroIsAnInvalidParameter) {
  SetLastError(0);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Process, OwnProcessCanBeOpenedAndNeverSignals) {
  HANDLE self = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(GetProcessId(self), static_cast<DWORD>(getpid()));
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(self));
}

TEST(Process, IdentityAndPseudoHandlesAreThoseOfWindows) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  // These are fixed values and not handles that were opened, so they can be compared directly.
  EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(intptr_t{-1}));
  EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(intptr_t{-2}));
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());

  std::set<DWORD> threadIds{GetCurrentThreadId()};
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
  for (int i = 0; i < 3; ++i) {
    DWORD id = 0;
    // The join comes before id is read, so the plain variable needs no lock.
    std::thread([&id] { id = GetCurrentThreadId(); }).join();
    threadIds.insert(id);
  }
  // Each thread has ended before the next one starts, and the system may give its id out again.
  // Only two different ids are certain: the main thread's and one other.
  EXPECT_GE(threadIds.size(), 2u);
  EXPECT_EQ(threadIds.count(GetCurrentProcessId()), 1u);  // the main thread's id is the pid
}

}  // namespace
