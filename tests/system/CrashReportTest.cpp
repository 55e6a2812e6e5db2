// scripts/crash-report on a real crash of the agent: a fake Transmit module crashes inside
// IService::IsInstalled, and the report must name that function, from the binaries beside the
// dump, from stripped binaries with their .debug/, or from the build's symbol store; it must
// refuse binaries of another build, and mark the frames that a stack scan guessed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/SkipOrFail.h"
#include "tests/system/AgentHost.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSkipped = 77;  // crash-report: the minidump readers are not installed
constexpr int kMismatch = 3;  // crash-report: a binary in SYMBOLS is another build's

struct Report {
  int status = -1;
  std::string text;
};

// Runs a shell command line, its standard output and error together unless it redirects them.
Report Shell(const std::string& command) {
  Report report;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return report;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) report.text.append(buffer, n);
  int status = pclose(pipe);
  report.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return report;
}

std::string CrashReportCommand(const std::string& arguments) {
  return std::string("python3 ") + KV_CRASH_REPORT + " " + arguments;
}

Report CrashReport(const std::string& dump, const std::string& symbols,
                   const std::string& options = "") {
  return Shell(CrashReportCommand(options + " '" + dump + "' '" + symbols + "' 2>&1"));
}

std::string FrameLine(const std::string& report, int index) {
  std::smatch match;
  std::regex line("(^|\n) +" + std::to_string(index) + "  ([^\n]*)");
  return std::regex_search(report, match, line) ? match[2].str() : "";
}

// The shipped binaries (stripped, their debug information in .debug/) in place of the built ones.
void UseShipped(AgentHost& host) {
  const std::string stripped = std::string(KV_BUILD_DIR) + "/stripped";
  for (const auto& entry : fs::directory_iterator(stripped)) {
    if (entry.path().filename() == ".stamp") continue;
    fs::copy(entry.path(), host.Bin() + "/" + entry.path().filename().string(),
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  }
}

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.UseFake("Transmit");
    host.SetEnvironment("KV_FAKE_CRASH", "IsInstalled");
  }
  // Crashes the agent (dump6.dmp beside it).
  void Crash() {
    ProcessResult run = host.Run("KvAgent", {"-v"});
    EXPECT_EQ(run.status, 5) << run.output;
  }
  Report CrashAndReport(const std::string& symbols) {
    Crash();
    return CrashReport(Dump(), symbols);
  }
  std::string Dump() const { return host.Bin() + "/dump6.dmp"; }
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
  // The shipped binaries name their version (the fake module and the system's have none).
  const std::string version = std::string(" +") + KV_PROJECT_VERSION + "\\.0 +0x";
  EXPECT_TRUE(
      std::regex_search(report.text, std::regex("\nModules:\n  KvAgent" + version + ".* main\n")))
      << report.text;
  EXPECT_TRUE(std::regex_search(report.text, std::regex("\n  libKvPlatform\\.so" + version)))
      << report.text;
  EXPECT_TRUE(
      std::regex_search(report.text, std::regex(R"(\n  Transmit\.dll +\(no version\) +0x)")))
      << report.text;
}

// The frames the unwind information found carry no mark; every frame past the program's entry
// comes from a stack scan (stale return addresses such as _fini and _start) and says so.
TEST_F(CrashReportTest, MarksTheFramesAStackScanFound) {
  Report report = CrashAndReport(host.Bin());
  if (report.status == kSkipped) KV_SKIP_UNLESS_CI("no minidump readers: " + report.text);
  ASSERT_EQ(report.status, 0) << report.text;
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(report.text, entry, std::regex(R"(\n +(\d+)  KvAgent!main )")))
      << report.text;
  const int main = std::stoi(entry[1]);
  int scanned = 0;
  for (int index = 0;; ++index) {
    const std::string line = FrameLine(report.text, index);
    if (line.empty()) break;
    SCOPED_TRACE(line);
    const bool marked = line.find(" (scanned)") != std::string::npos;
    if (index <= main) {
      EXPECT_FALSE(marked);
    }
    if (line.find("_start") != std::string::npos || line.find("_fini") != std::string::npos) {
      EXPECT_TRUE(marked);
    }
    scanned += marked ? 1 : 0;
  }
  EXPECT_GT(scanned, 0) << report.text;
  EXPECT_NE(report.text.find("\n  (scanned): found by scanning the stack"), std::string::npos)
      << report.text;
}

// Another build's Transmit.dll beside the dump (the real module instead of the fake that
// crashed) would put the wrong names on its frames: refused by name, unless told to go on.
TEST_F(CrashReportTest, RefusesAnotherBuildsBinaryByNameUnlessAllowed) {
  struct Case {
    const char* options;
    int status;
    const char* expected;  // a regular expression the output must contain
  } cases[] = {
      {"", kMismatch,
       R"(crash-report: SYMBOLS holds another build than the dump ran, whose names would be wrong:
  \S*/Transmit\.dll: build id [0-9a-f]+, the dump's [0-9a-f]+
  give the binaries that crashed, or --allow-mismatch)"},
      {"--allow-mismatch", 0,
       R"(warning: another build's binary, its frames may be wrong: \S*/Transmit\.dll: build id [\s\S]*
   0  Transmit\.dll\+0x[0-9a-f]+ \(another build\)
[\s\S]*
  Transmit\.dll .* ANOTHER BUILD
)"},
  };
  Crash();
  fs::copy_file(std::string(KV_BIN_DIR) + "/Transmit.dll", host.Bin() + "/Transmit.dll",
                fs::copy_options::overwrite_existing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Report report = CrashReport(Dump(), host.Bin(), c.options);
    if (report.status == kSkipped) KV_SKIP_UNLESS_CI("no minidump readers: " + report.text);
    EXPECT_EQ(report.status, c.status) << report.text;
    EXPECT_TRUE(std::regex_search(report.text, std::regex(c.expected))) << report.text;
    EXPECT_EQ(report.text.find("Exception:") == std::string::npos, c.status != 0) << report.text;
  }
}

// What a release ships: stripped binaries with their debug information in .debug/ beside them,
// read as the directory they are, or through the build's symbol store (the fake module is not
// in it, so its frame stays an offset and the frames the scan found after it say so).
TEST_F(CrashReportTest, ReadsTheStrippedBinariesWithTheirDebugDirectoryOrTheSymbolStore) {
  if (!fs::is_directory(std::string(KV_BUILD_DIR) + "/stripped/.debug"))
    KV_SKIP_UNLESS_CI("the build wrote no stripped/ (no objcopy)");
  UseShipped(host);
  host.UseFake("Transmit");
  Crash();
  Report beside = CrashReport(Dump(), host.Bin());
  if (beside.status == kSkipped) KV_SKIP_UNLESS_CI("no minidump readers: " + beside.text);
  ASSERT_EQ(beside.status, 0) << beside.text;
  EXPECT_TRUE(std::regex_search(
      beside.text,
      std::regex(
          R"(\n +\d+  KvAgent!Service::RunAction\(wchar_t const\*, unsigned int\*, ActionOutcome\*\) \S*/CommandLineActions\.cpp:\d+\n)")))
      << beside.text;

  const std::string store = std::string(KV_BUILD_DIR) + "/symbols";
  if (!fs::is_directory(store))
    KV_SKIP_UNLESS_CI(store + " was not written (no dump_syms when the build was configured)");
  Report stored = CrashReport(Dump(), store);
  ASSERT_EQ(stored.status, 0) << stored.text;
  EXPECT_TRUE(
      std::regex_match(FrameLine(stored.text, 0), std::regex(R"(Transmit\.dll\+0x[0-9a-f]+)")))
      << stored.text;
  EXPECT_TRUE(std::regex_search(
      stored.text,
      std::regex(
          R"(\n +\d+  KvAgent!Service::RunAction\(wchar_t const\*, unsigned int\*, ActionOutcome\*\) \S*/CommandLineActions\.cpp:\d+( \(scanned\))?\n)")))
      << stored.text;
  EXPECT_NE(stored.text.find("KvAgent!wWinMain "), std::string::npos) << stored.text;
}

// Wrong use and unreadable input: one clean line and the status, never a traceback.
TEST(CrashReportUse, AnswersMisuseWithALineAndItsStatus) {
  const std::string missing = "'" + fs::temp_directory_path().string() + "/no-such-dump.dmp'";
  // A dump cut short: the header names one stream, whose directory lies past the end.
  const std::string cut =
      fs::temp_directory_path().string() + "/cut-short-" + std::to_string(getpid()) + ".dmp";
  FILE* file = fopen(cut.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const unsigned char header[32] = {'M', 'D', 'M', 'P', 0x93, 0xA7, 0, 0, 1, 0, 0, 0, 0, 1};
  fwrite(header, 1, sizeof header, file);
  fclose(file);
  struct Case {
    std::string arguments;
    int status;
    const char* expected;  // a regular expression the whole output must match
  } cases[] = {
      {"--help 2>/dev/null", 0, R"(Prints a crash dump [\s\S]*Exit status: [\s\S]*)"},
      {"--version 2>/dev/null", 0, R"(crash-report \d+\.\d+\.\d+ \(Velmora Agent\)\n)"},
      {"2>&1", 2, R"(crash-report: no DUMP given\nusage: [^\n]*\n)"},
      {missing + " 2>&1", 2, R"(crash-report: DUMP \S+: no such file\nusage: [^\n]*\n)"},
      {std::string(KV_CRASH_REPORT) + " /no/such/directory 2>&1", 2,
       R"(crash-report: SYMBOLS /no/such/directory: no such directory\nusage: [^\n]*\n)"},
      {std::string(KV_CRASH_REPORT) + " 2>&1", 1,
       R"(crash-report: \S+ is not a minidump \(no MDMP header\)\n)"},
      {"'" + cut + "' 2>&1", 1,
       R"(crash-report: \S+: its module list lies outside the file \(cut short or damaged\)\n)"},
      {"--no-such-option x 2>&1", 2,
       R"(crash-report: unrecognized arguments: --no-such-option\nusage: [^\n]*\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Report report = Shell(CrashReportCommand(c.arguments));
    EXPECT_EQ(report.status, c.status) << report.text;
    EXPECT_TRUE(std::regex_match(report.text, std::regex(c.expected))) << report.text;
  }
  fs::remove(cut);
}

// A reader that has gone (| head): the report ends as a C program's would, by SIGPIPE, without
// a word on standard error. The pipe's reading end is closed before the report starts.
TEST(CrashReportUse, EndsQuietlyIntoAClosedPipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  FILE* errors = tmpfile();
  ASSERT_NE(errors, nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], 1);
    dup2(fileno(errors), 2);
    execlp("python3", "python3", KV_CRASH_REPORT, "--help", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string text(4096, '\0');
  rewind(errors);
  text.resize(fread(&text[0], 1, text.size(), errors));
  fclose(errors);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status << ": " << text;
  EXPECT_EQ(text, "");
}

}  // namespace
