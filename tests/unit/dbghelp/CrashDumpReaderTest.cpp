// A real crash on a second thread, its dump read back here and by an independent reader.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "platform/Win32.h"
#include "tests/SkipOrFail.h"
#include "tests/unit/dbghelp/CrashChild.h"
#include "tests/unit/dbghelp/MinidumpFile.h"

namespace {

// Runs a child process that crashes on a second thread and writes a dump to path_, then checks
// that dump twice. The child's printed report supplies the expected thread id, process id and
// registers, which are compared with fields MinidumpFile reads at fixed offsets. The same file
// then goes to a shell script, whose exit status decides between pass, skip and failure.
constexpr int kSkipStatus = 77;

class CrashDump : public testing::Test {
 protected:
  // Runs after a failed assertion too, so a dump does not outlive its test.
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/CrashDump." +
                      std::to_string(getpid()) + ".dmp";
};

TEST_F(CrashDump, NamesTheCrashingThreadItsSignalAndItsRegisters) {
  ChildOutcome outcome = RunCrashChild("thread_null_write", EXCEPTION_EXECUTE_HANDLER, path_);
  ASSERT_FALSE(outcome.hung) << outcome.output;
  std::vector<FilterReport> reports = ParseReports(outcome.output);
  ASSERT_EQ(reports.size(), 1u) << outcome.output;
  ASSERT_EQ(outcome.output.find("dump failed"), std::string::npos) << outcome.output;
  const FilterReport& crash = reports[0];
  // On Linux the main thread's id equals the process id, so unequal ids show that the crash was on
  // another thread.
  ASSERT_NE(crash.threadId, crash.processId);

  MinidumpFile dump;
  ASSERT_TRUE(dump.Load(path_));
  DumpStream exception = dump.Find(6);
  ASSERT_EQ(exception.size, md::kExceptionSize);
  EXPECT_EQ(dump.U32(exception.rva), crash.threadId);
  EXPECT_EQ(dump.U32(exception.rva + 8), static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(dump.U32(exception.rva + 12), static_cast<uint32_t>(SEGV_MAPERR));
  EXPECT_EQ(dump.U64(exception.rva + 24), 0u);  // the null page
  // The exception stream ends with the context's location: its size at 160 and its rva at 164,
  // which makes 168 bytes.
  uint32_t contextRva = dump.U32(exception.rva + 164);
  EXPECT_EQ(dump.U64(contextRva + md::kContextRip), crash.rip);
  EXPECT_EQ(dump.U64(contextRva + md::kContextRsp), crash.rsp);
  EXPECT_EQ(dump.U32(dump.Find(15).rva + 8), crash.processId);

  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  std::string command = std::string("sh ") + KV_READ_DUMP_SCRIPT + " '" + path_ + "' '" + self +
                        "' SIGSEGV CrashByNullWrite " + std::to_string(crash.threadId);
  int status = system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipStatus)
    KV_SKIP_UNLESS_CI("the independent minidump reader is not installed");
  EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

}  // namespace
