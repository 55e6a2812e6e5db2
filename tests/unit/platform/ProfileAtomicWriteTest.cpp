// A profile write that fails leaves the old file as it was and no temporary behind; a writer
// killed at any moment leaves the old or the new file, never half of one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Win32.h"
#include "platform/posix/ProfileWriteProbe.h"
#include "tests/unit/platform/ProfileTestSupport.h"

namespace {

using kv::platform::ProfileWriteStep;
using kv::platform::SetProfileWriteProbe;
using kv::test::ReadBytes;
using kv::test::TempDirectory;
using kv::test::Wide;
using kv::test::WriteBytes;

// The comment line lets the tests see that the rest of the file survives, not just the key.
const char kOld[] = "; old\r\n[Install]\r\nService=1\r\n";

TEST(ProfileAtomicWriteTest, MissingDirectoryIsPathNotFound) {
  TempDirectory dir;
  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringW(L"Install", L"Service", L"1",
                                          Wide(dir.path() + "/missing/KvConfig.ini").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // The failed write must not create the missing directory on its way.
  EXPECT_TRUE(dir.Entries().empty());
}

// Here the parent name exists but is a regular file. The error is the same as for a missing
// directory, and the file in the way must keep its content.
TEST(ProfileAtomicWriteTest, DirectoryThatIsAFileIsPathNotFound) {
  TempDirectory dir;
  WriteBytes(dir.path() + "/plain", "x");
  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringW(L"Install", L"Service", L"1",
                                          Wide(dir.path() + "/plain/KvConfig.ini").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(ReadBytes(dir.path() + "/plain"), "x");
}

// Root ignores directory permissions, so then the write runs in a child that drops to nobody.
DWORD WriteInReadOnlyDirectory(const std::string& path) {
  if (geteuid() != 0) {
    const BOOL ok = WritePrivateProfileStringW(L"Install", L"Service", L"2", Wide(path).c_str());
    return ok ? 0 : GetLastError();
  }
  const passwd* nobody = getpwnam("nobody");
  // This value matches no error the caller expects, so a failed setup cannot pass as a refused
  // write.
  if (nobody == nullptr) return ~0u;
  const pid_t child = fork();
  if (child == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(255);
    const BOOL ok = WritePrivateProfileStringW(L"Install", L"Service", L"2", Wide(path).c_str());
    // An exit status carries only 8 bits, which is enough for ERROR_ACCESS_DENIED, 5. _exit also
    // keeps the forked copy from returning into the test, where its TempDirectory would delete the
    // files under the parent.
    _exit(ok ? 0 : static_cast<int>(GetLastError() & 0xFF));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : ~0u;
}

TEST(ProfileAtomicWriteTest, ReadOnlyDirectoryIsAccessDeniedAndKeepsTheOldFile) {
  TempDirectory dir;
  const std::string sub = dir.path() + "/ro";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  // mkdtemp creates the directory with mode 0700. The child running as nobody could not even reach
  // the subdirectory, and the write would be refused for the wrong reason.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = sub + "/KvConfig.ini";
  WriteBytes(path, kOld);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // only the directory refuses the write
  // Without write permission on the directory no temporary can be created in it and no name
  // replaced, although the file itself may be written by anyone.
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  EXPECT_EQ(WriteInReadOnlyDirectory(path), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadBytes(path), kOld);
  EXPECT_EQ(dir.Entries("/ro"), std::vector<std::string>{"KvConfig.ini"});
}

// A file-size limit makes the write of the temporary fail half-way, as a full disk would.
TEST(ProfileAtomicWriteTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDirectory dir;
  const std::string path = dir.path() + "/KvConfig.ini";
  WriteBytes(path, kOld);
  // The value takes 65536 bytes in the file, far above the limit of 4096 set below, so the write
  // cannot finish.
  const std::wstring big(64 * 1024, L'v');

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead.
  void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process can raise it again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  SetLastError(0);
  const BOOL ok =
      WritePrivateProfileStringW(L"Install", L"Service", big.c_str(), Wide(path).c_str());
  // The error is fetched before any other call can change it. The limit and the handler are then
  // restored ahead of the checks, because they apply to the whole process, including a test log
  // written to a file.
  const DWORD error = GetLastError();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedHandler);

  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(ReadBytes(path), kOld);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"KvConfig.ini"});
}

TEST(ProfileAtomicWriteTest, StaleTemporaryDoesNotDisturbTheNextWrite) {
  TempDirectory dir;
  const std::string path = dir.path() + "/KvConfig.ini";
  WriteBytes(path, kOld);
  // The leftover has the prefix of a real temporary and stops in the middle of a key. The next
  // write must neither fail on it nor take anything from it.
  WriteBytes(dir.path() + "/.KvConfig.ini.1.0.tmp", "[Install]\r\nSer");
  EXPECT_TRUE(WritePrivateProfileStringW(L"Install", L"Service", L"2", Wide(path).c_str()));
  EXPECT_EQ(ReadBytes(path), "; old\r\n[Install]\r\nService=2\r\n");
}

// A child writer is killed right after each step of the replacement; the probe proves that the
// step was reached, and the file must then be one whole version, the old or the new.
ProfileWriteStep g_killAt;

// SIGKILL cannot be caught, so no cleanup code runs after the step, just as in a real crash of the
// process.
void KillAtArmedStep(ProfileWriteStep step) {
  if (step == g_killAt) kill(getpid(), SIGKILL);
}

// The old content must be there up to the rename and the new content from then on. A long value
// makes a partly written file differ clearly from both.
TEST(ProfileAtomicWriteTest, WriterKilledAfterEachStepLeavesTheOldOrTheNewFile) {
  const std::wstring value(100000, L'b');
  const std::string newFile =
      "; old\r\n[Install]\r\nService=" + std::string(value.size(), 'b') + "\r\n";
  const struct {
    ProfileWriteStep step;
    const char* name;
    bool replaced;
  } kCases[] = {
      {ProfileWriteStep::kTemporaryCreated, "temporary created", false},
      {ProfileWriteStep::kTemporaryWritten, "temporary written", false},
      {ProfileWriteStep::kTemporarySynced, "temporary synced", false},
      {ProfileWriteStep::kReplaced, "renamed", true},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    TempDirectory dir;
    const std::string path = dir.path() + "/KvConfig.ini";
    WriteBytes(path, kOld);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The armed step and the probe are set after the fork, so they exist only in the child and
      // the parent's own writes are not affected.
      g_killAt = row.step;
      SetProfileWriteProbe(KillAtArmedStep);
      WritePrivateProfileStringW(L"Install", L"Service", value.c_str(), Wide(path).c_str());
      // Reached only if the armed step was never reported. The parent then sees a normal exit
      // instead of SIGKILL and fails the row.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";
    const std::string seen = ReadBytes(path);
    // The texts are compared inside EXPECT_TRUE so that a failure prints the size and not 100000
    // characters.
    EXPECT_TRUE(seen == (row.replaced ? newFile : std::string(kOld))) << "size " << seen.size();
  }
}

}  // namespace
