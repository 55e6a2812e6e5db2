// An unhandled exception in the agent, raised by a fake module inside an IService call: the
// crash filter's dump, its trace lines and the process's end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "tests/SkipOrFail.h"
#include "tests/system/AgentHost.h"

namespace {

class AgentCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    host.UseFake("Transmit");
    host.SetEnvironment("KV_FAKE_CRASH", "IsInstalled");
  }
  // The crash summary and the failure traces around it.
  std::vector<std::string> CrashLines() {
    std::vector<std::string> lines;
    for (const auto& line : host.LogMessages()) {
      if (line.find("ExceptionHandler") != std::string::npos ||
          line.find("TopLevelFilter") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  // Milliseconds from the last change of a file in bin to now.
  long long SinceWritten(const std::string& pathInBin) {
    struct stat status {};
    if (stat((host.Bin() + "/" + pathInBin).c_str(), &status) != 0) return -1;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (now.tv_sec - status.st_mtim.tv_sec) * 1000LL +
           (now.tv_nsec - status.st_mtim.tv_nsec) / 1000000;
  }
  AgentHost host;
};

// After the dump the filter waits 1500 ms, traces, and waits 1000 ms more before it returns;
// the file's time is its last write, so the process ends no sooner than this after it (less
// the file system's coarse clock).
constexpr long long kFilterWaitsMs = 2500 - 50;

// The sanitizers' runtimes must come first in the program's libraries, before a preloaded one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCanPreload = false;
#else
constexpr bool kCanPreload = true;
#endif

TEST_F(AgentCrash, WritesTheDumpBesideTheExecutableAndEndsQuietly) {
  {
    std::ofstream old(host.Bin() + "/dump6.dmp");
    old << "an earlier crash";
  }
  const std::string journal = host.Directory() + "/flushes";
  if (kCanPreload) {
    host.SetEnvironment("LD_PRELOAD", std::string(KV_FAKES_DIR) + "/preload/FlushJournal.so");
    host.SetEnvironment("KV_FLUSH_JOURNAL", journal);
  }
  ProcessResult run = host.Run("KvAgent", {"-v"});
  EXPECT_GE(SinceWritten("dump6.dmp"), kFilterWaitsMs);
  if (kCanPreload) {
    // On the disk before the handle goes: a crash is often followed by the machine going down.
    std::ifstream in(journal);
    std::string flushes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file's descriptors (one more holds its share mode) close after the flush, none before.
    EXPECT_EQ(flushes.substr(0, 12), "fsync\nclose\n") << flushes;
  }
  EXPECT_EQ(run.status, 5) << run.output;  // 0xC0000005, mapped to 8 bits
  std::string dump = host.ReadFile("dump6.dmp");
  ASSERT_GT(dump.size(), 1000u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  EXPECT_EQ(CrashLines(),
            std::vector<std::string>{
                "ExceptionHandler ---> ExceptionCode=0xc0000005,retval=0x1,Ret=0x0,bShowReport=0"});
}

// An independent reader must accept the dump and find the crash in it.
TEST_F(AgentCrash, TheDumpReadsBackInAnIndependentReader) {
  ProcessResult run = host.Run("KvAgent", {"-v"});
  ASSERT_EQ(run.status, 5) << run.output;
  std::string command = std::string("sh ") + KV_READ_DUMP_SCRIPT + " " + host.Bin() +
                        "/dump6.dmp " + host.Bin() + "/KvAgent SIGSEGV";
  int read = std::system(command.c_str());
  if (WIFEXITED(read) && WEXITSTATUS(read) == 77)
    KV_SKIP_UNLESS_CI("no minidump reader is installed (scripts/setup)");
  EXPECT_EQ(read, 0) << command;
}

// A dump function that reports failure leaves the crash to the system: no trace of a failed
// step (there was none), the summary with retval 0, the same waits, death by the signal.
TEST_F(AgentCrash, DumpThatWasNotWrittenLeavesTheCrashToTheSystem) {
  host.UseFake("DbgHelp", "dbghelp-failing");
  ProcessResult run = host.Run("KvAgent", {"-v"});
  EXPECT_GE(SinceWritten("dump6.dmp"), kFilterWaitsMs);
  EXPECT_EQ(run.status, 128 + 11) << run.output;
  EXPECT_EQ(CrashLines(),
            std::vector<std::string>{
                "ExceptionHandler ---> ExceptionCode=0xc0000005,retval=0x0,Ret=0x0,bShowReport=0"});
}

// A thread that a module starts with std::thread gets its alternate signal stack from the
// platform layer, so its stack overflow is dumped like any other crash.
TEST_F(AgentCrash, StackOverflowOnAModulesOwnThreadIsDumped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the sanitizer's runtime starts every thread through its own pthread_create, in front of "
         "the "
         "platform layer's, so the layer cannot give those threads an alternate signal stack";
#endif
  AgentHost local;
  local.UseFake("Transmit");
  local.SetEnvironment("KV_FAKE_THREAD_OVERFLOW", "IsInstalled");
  ProcessResult run = local.Run("KvAgent", {"-v"});
  EXPECT_EQ(run.status, 0xFD) << run.output;  // 0xC00000FD, mapped to 8 bits
  std::string dump = local.ReadFile("dump6.dmp");
  ASSERT_GT(dump.size(), 1000u);
  std::vector<std::string> summary;
  for (const auto& line : local.LogMessages()) {
    if (line.find("ExceptionHandler --->") != std::string::npos) summary.push_back(line);
  }
  EXPECT_EQ(summary,
            std::vector<std::string>{
                "ExceptionHandler ---> ExceptionCode=0xc00000fd,retval=0x1,Ret=0x0,bShowReport=0"});
  // The module's own symbols name the overflowing function on the crashing thread.
  std::string command = std::string("sh ") + KV_READ_DUMP_SCRIPT + " " + local.Bin() +
                        "/dump6.dmp " + local.Bin() + "/Transmit.dll SIGSEGV OverflowTheStack";
  int read = std::system(command.c_str());
  if (WIFEXITED(read) && WEXITSTATUS(read) == 77)
    KV_SKIP_UNLESS_CI("no minidump reader is installed (scripts/setup)");
  EXPECT_EQ(read, 0) << command;
}

TEST_F(AgentCrash, FailedDumpStepsAreTracedTwiceAndLeaveTheCrashToTheSystem) {
  struct Case {
    const char* name;
    std::uint32_t number;
  } cases[] = {{"no DbgHelp.dll", 0x06110},
               {"no MiniDumpWriteDump in it", 0x06006},
               {"dump file cannot be created", 0x06105}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHost local;
    local.UseFake("Transmit");
    local.SetEnvironment("KV_FAKE_CRASH", "IsInstalled");
    if (c.number == 0x06110) {
      local.Remove("DbgHelp.dll");
    } else if (c.number == 0x06006) {
      local.UseFake("DbgHelp", "dbghelp-missing");
    } else {
      std::filesystem::create_directory(local.Bin() +
                                        "/dump6.dmp");  // a directory cannot be created as a file
    }
    ProcessResult run = local.Run("KvAgent", {"-v"});
    EXPECT_EQ(run.status, 128 + 11) << run.output;  // the system's own handling: death by SIGSEGV
    std::vector<std::string> lines;
    for (const auto& line : local.LogMessages()) {
      if (line.find("Handler") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u);
    std::regex trace(
        R"(FUN-->CExceptionHandler::TopLevelFilter,LINE-->\d+\. Err=\d+,Ret=0x([0-9a-f]+)\(line:\d+\))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, trace)) << lines[0];
    EXPECT_EQ(std::stoul(match[1], nullptr, 16) & 0xFFFFF, c.number);
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(ExceptionHandler ---> ExceptionCode=0xc0000005,retval=0x0,Ret=0x)" +
                             match[1].str() + R"(,bShowReport=0)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], trace)) << lines[2];
    EXPECT_NE(lines[0], lines[2]);  // the same code, traced at two places
  }
}

}  // namespace
