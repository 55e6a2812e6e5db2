// CreateFileW's share modes between the layer's handles, in one process and across processes,
// and the profile functions against a file that a handle holds.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/Win32.h"
#include "tests/unit/platform/ProfileTestSupport.h"

namespace {

using kv::test::TempDirectory;
using kv::test::Wide;
using kv::test::WriteBytes;

// Opens one file twice through CreateFileW and checks whether the second open is let in beside the
// first. Open is the common step and takes existing files only, so each test writes its file
// before it asks for a handle. The same question is then put to a create that would empty the
// file, to a handle held by a forked child, and to the profile functions as second opener. The
// last error is cleared before a call that may be refused, so the code read afterwards comes from
// that call.
constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kNone = 0;
constexpr DWORD kShareR = FILE_SHARE_READ;
constexpr DWORD kShareW = FILE_SHARE_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Failure is INVALID_HANDLE_VALUE, not null, with the reason in GetLastError. The caller owns the
// handle, and until it is closed its share mode binds later opens of the path.
HANDLE Open(const std::string& path, DWORD access, DWORD share) {
  return CreateFileW(Wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// secondOpens is the verdict while the first handle is still open. For example, R with kShareR and
// then W with kShareRW gives false: the second shares the first's read, but it wants a write that
// the first does not share.
struct ShareCase {
  const char* what;
  DWORD firstAccess, firstShare, secondAccess, secondShare;
  bool secondOpens;
};

// The Windows rule: the second open must share what the first has, and want nothing the first
// does not share.
const ShareCase kShareCases[] = {
    {"both read, both share read", R, kShareR, R, kShareR, true},
    {"reader shares nothing: a second reader", R, kNone, R, kShareRW, false},
    {"reader shares read: a writer", R, kShareR, W, kShareRW, false},
    {"reader shares write: a writer", R, kShareW | kShareR, W, kShareRW, true},
    {"second does not share the first's read", R, kShareRW, R, kShareW, false},
    {"second does not share the first's write", W, kShareRW, R, kShareR, false},
    {"writer and reader share all", RW, kShareRW, RW, kShareRW, true},
    {"no access holds no share mode", 0, kNone, RW, kNone, true},
    {"no access opens beside anything", RW, kNone, 0, kShareRW, true},
};

TEST(ShareModeTest, SecondOpenFollowsTheWindowsRule) {
  TempDirectory dir;
  const std::string path = dir.path() + "/data.bin";
  WriteBytes(path, "data");
  for (const ShareCase& row : kShareCases) {
    SCOPED_TRACE(row.what);
    HANDLE first = Open(path, row.firstAccess, row.firstShare);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    SetLastError(0);
    HANDLE second = Open(path, row.secondAccess, row.secondShare);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, row.secondOpens);
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    } else {
      CloseHandle(second);
    }
    // The second open is tried again with the first handle gone. If it works now, a refused row
    // was refused because of that handle and not because of its own access or share mode.
    CloseHandle(first);
    // Closed, the first holds nothing any more.
    HANDLE again = Open(path, row.secondAccess, row.secondShare);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(again);
  }
}

// CREATE_ALWAYS empties a file that exists, so the share check has to come before the truncation.
// The holder shares only read and the create wants write, so it must fail with the contents
// intact.
TEST(ShareModeTest, RefusedCreateAlwaysLeavesTheFileAsItWas) {
  TempDirectory dir;
  const std::string path = dir.path() + "/data.bin";
  WriteBytes(path, "keep me");
  HANDLE holder = Open(path, R, kShareR);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_EQ(CreateFileW(Wide(path).c_str(), W, kShareRW, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(kv::test::ReadBytes(path), "keep me");
  CloseHandle(holder);
}

// The holder is another process: its handle refuses this one's, until that process ends.
TEST(ShareModeTest, HoldsAcrossProcesses) {
  TempDirectory dir;
  const std::string path = dir.path() + "/data.bin";
  WriteBytes(path, "data");
  // Two pipes set the order: the child reports on fromChild once it has tried its open, then
  // blocks on toChild until the parent has made its own attempt.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t child = fork();
  // The child leaves through _exit on each path, so it never returns into the test runner. A
  // failed expectation in here would not reach the parent, so the result goes over the pipe as one
  // byte.
  if (child == 0) {
    HANDLE held = Open(path, RW, kNone);
    char ready = held != INVALID_HANDLE_VALUE ? 'y' : 'n';
    if (write(fromChild[1], &ready, 1) != 1) _exit(2);
    char done;
    if (read(toChild[0], &done, 1) != 1) _exit(2);
    _exit(0);  // without closing: the handle goes with the process
  }
  char ready = 0;
  ASSERT_EQ(read(fromChild[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  SetLastError(0);
  // This side wants only read and shares both, so the refusal comes from the child's kNone alone.
  EXPECT_EQ(Open(path, R, kShareRW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  char done = 'x';
  ASSERT_EQ(write(toChild[1], &done, 1), 1);
  int status = 0;
  // The child must be reaped before the file is opened again, because only then has its handle
  // surely gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  HANDLE after = Open(path, R, kShareRW);
  EXPECT_NE(after, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(after);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

// The profile functions open the file for reading (and writing) sharing both.
TEST(ShareModeTest, ProfileFunctionsMeetTheHoldersShareMode) {
  TempDirectory dir;
  const std::string path = dir.path() + "/KvConfig.ini";
  const std::wstring wide = Wide(path);
  WriteBytes(path, "[Install]\r\nService=1\r\n");
  // With R and kShareR held, the write fails because it wants an access that the holder does not
  // share, while the read goes through. A holder that writes and shares only write stops both,
  // since both need read.
  struct Case {
    const char* what;
    DWORD access, share;
    bool writes, reads;
  } cases[] = {
      {"holder shares read and write", R, kShareRW, true, true},
      {"holder shares read only", R, kShareR, false, true},
      {"holder shares nothing", R, kNone, false, false},
      {"holder writes, shares write only", W, kShareW, false, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    HANDLE holder = Open(path, row.access, row.share);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_EQ(WritePrivateProfileStringW(L"Install", L"Service", L"2", wide.c_str()) != FALSE,
              row.writes);
    if (!row.writes) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    wchar_t buffer[16];
    SetLastError(0);
    DWORD length =
        GetPrivateProfileStringW(L"Install", L"Service", L"none", buffer, 16, wide.c_str());
    if (row.reads) {
      // A write that worked leaves 2 and a refused one leaves the old value, so the length is 1
      // either way.
      EXPECT_EQ(length, 1u);
    } else {
      // A read that cannot open the file still returns the default text and its length; only the
      // last error shows that it failed.
      EXPECT_EQ(std::wstring(buffer, length), L"none");
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    CloseHandle(holder);
  }
}

}  // namespace
