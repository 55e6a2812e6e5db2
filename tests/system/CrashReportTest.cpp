// scripts/crash-report on a real crash of the agent: a fake Transmit module crashes inside
// IService::IsInstalled, and the report must name that function, from the binaries beside the
// dump or from the build's symbol store for stripped binaries.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/SkipOrFail.h"
#include "tests/system/AgentHost.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSkipped = 77;  // crash-report: the minidump readers are not installed

struct Report {
  int status = -1;
  std::string text;
};

Report CrashReport(const std::string& dump, const std::string& symbols) {
  std::string command =
      std::string("python3 ") + KV_CRASH_REPORT + " '" + dump + "' '" + symbols + "' 2>&1";
  Report report;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return report;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) report.text.append(buffer, n);
  int status = pclose(pipe);
  report.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return report;
}

std::string FrameLine(const std::string& report, int index) {
  std::smatch match;
  std::regex line("(^|\n) +" + std::to_string(index) + "  ([^\n]*)");
  return std::regex_search(report, match, line) ? match[2].str() : "";
}

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.UseFake("Transmit");
    host.SetEnvironment("KV_FAKE_CRASH", "IsInstalled");
  }
  // Crashes the agent and reports the dump; skips when the readers are missing.
  Report CrashAndReport(const std::string& symbols) {
    ProcessResult run = host.Run("KvAgent", {"-v"});
    EXPECT_EQ(run.status, 5) << run.output;
    Report report = CrashReport(host.Bin() + "/dump6.dmp", symbols);
    return report;
  }
  AgentHost host;
};

TEST_F(CrashReportTest, NamesTheCrashingFunctionFromTheBinariesBesideTheDump) {
  Report report = CrashAndReport(host.Bin());
  if (report.status == kSkipped) KV_SKIP_UNLESS_CI("no minidump readers: " + report.text);
  ASSERT_EQ(report.status, 0) << report.text;
  EXPECT_NE(report.text.find("Exception: SIGSEGV /SEGV_MAPERR at address 0x0\n"), std::string::npos)
      << report.text;
  EXPECT_TRUE(
      std::regex_match(FrameLine(report.text, 0),
                       std::regex(R"(Transmit\.dll!CrashIfAsked \S*/FakeComponent\.cpp:\d+)")))
      << report.text;
  EXPECT_NE(report.text.find("KvAgent!Service::ParseStandardArgs"), std::string::npos)
      << report.text;
  EXPECT_NE(report.text.find("KvAgent!wWinMain "), std::string::npos) << report.text;
  EXPECT_TRUE(std::regex_search(report.text, std::regex(R"(\nModules:\n  KvAgent +\S.* main\n)")))
      << report.text;
  EXPECT_NE(report.text.find("\n  libKvPlatform.so "), std::string::npos) << report.text;
}

// What a release ships: stripped binaries, the symbols in the build's store (the fake module is
// not in it, so its frame stays an offset).
TEST_F(CrashReportTest, ReadsAStrippedAgentWithTheBuildsSymbolStore) {
  const std::string store = std::string(KV_BUILD_DIR) + "/symbols";
  if (!fs::is_directory(store))
    KV_SKIP_UNLESS_CI(store + " was not written (no dump_syms when the build was configured)");
  for (const char* name : {"KvAgent", "libKvPlatform.so", "DbgHelp.dll", "CodeLog.dll",
                           "Utility.dll", "Dispatch.dll"}) {
    fs::copy_file(std::string(KV_BUILD_DIR) + "/stripped/" + name, host.Bin() + "/" + name,
                  fs::copy_options::overwrite_existing);
  }
  Report report = CrashAndReport(store);
  if (report.status == kSkipped) KV_SKIP_UNLESS_CI("no minidump readers: " + report.text);
  ASSERT_EQ(report.status, 0) << report.text;
  EXPECT_TRUE(
      std::regex_match(FrameLine(report.text, 0), std::regex(R"(Transmit\.dll\+0x[0-9a-f]+)")))
      << report.text;
  EXPECT_TRUE(std::regex_search(
      report.text,
      std::regex(
          R"(\n +\d+  KvAgent!Service::RunAction\(wchar_t const\*, unsigned int\*, ActionOutcome\*\) \S*/CommandLineActions\.cpp:\d+\n)")))
      << report.text;
  EXPECT_NE(report.text.find("KvAgent!wWinMain "), std::string::npos) << report.text;
}

}  // namespace
