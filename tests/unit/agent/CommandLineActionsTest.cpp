// Every row of the command-line decision table, through fake modules and the real loader.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/Service.h"
#include "framework/ComponentLoader.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

// While set, the executable's own path as the platform layer reads it through readlink: empty
// for a path that cannot be read. This program's readlink wins over the C library's for the
// layer too.
const std::string* g_executablePath = nullptr;

}  // namespace

// The signature and noexcept match the C library's declaration. Calls are passed on unchanged
// unless a test has set g_executablePath and the path asked for is /proc/self/exe, so other links
// still resolve as usual.
extern "C" ssize_t readlink(const char* __restrict path, char* __restrict buffer,
                            size_t size) noexcept {
  // RTLD_NEXT looks past this program's own definition. A plain lookup by name could find this
  // function again and recurse without end. The pointer is looked up once, on the first call.
  static const auto real =
      reinterpret_cast<ssize_t (*)(const char*, char*, size_t)>(dlsym(RTLD_NEXT, "readlink"));
  if (g_executablePath == nullptr || strcmp(path, "/proc/self/exe") != 0) {
    return real(path, buffer, size);
  }
  if (g_executablePath->empty()) {
    errno = ENOENT;
    return -1;
  }
  // As with the real call, the text is cut to the buffer's size, no terminating null is written
  // and the count of bytes copied is returned. A cut-short path therefore shows only as a
  // completely filled buffer.
  const size_t length = std::min(size, g_executablePath->size());
  memcpy(buffer, g_executablePath->data(), length);
  return static_cast<ssize_t>(length);
}

namespace {

constexpr ResultCode kMissing = 0x04540443;   // a failing IsInstalled, as a module would make it
constexpr ResultCode kFailed = 0x07140450;    // a failing operation
// Not zero, yet the table expects no report for it, while kMissing and kFailed are reported.
constexpr ResultCode kInfoOnly = 0x00000400;  // flags only: a success

// One command line with the results the fake Transmit is told to give, and what must follow. The
// rows are filled by position, so a field added or moved here shifts the values in each of them.
struct Row {
  const char* name;
  const wchar_t* commandLine;  // null: absent
  ResultCode isInstalled, install, uninstall, start, stop, openEventLog;
  // 0 means the caller goes on to run as a service, with pServiceCtl still held; 1 means the
  // command line has been dealt with.
  std::uint32_t expectedReturn;
  // The status's dwWin32ExitCode, which need not be the scripted result: "-u missing" scripts
  // kMissing but expects 0, since a service that is not there needs no removal.
  ResultCode expectedCode;
  std::vector<std::wstring> expectedCalls;  // Transmit and Utility calls, in order
  bool traced;                              // one failure trace line before the closing line
  bool closingLine;
};

const std::wstring IS = L"Transmit: IsInstalled(KvAgent)";
const std::wstring OPEN = L"Transmit: OpenEventLog(KvAgent)";

// The journal entry of one report. The code is printed without leading zeros, so kFailed appears
// as 0x7140450.
std::wstring Report(ResultCode code) {
  wchar_t text[64];
  _snwprintf_s(text, 64, _TRUNCATE, L"Utility: ReportResult(0x%x)", code);
  return text;
}

// The path to register is the running test program's own, so it has to be asked for at run time.
std::wstring InstallCall() {
  wchar_t path[260] = {};
  GetModuleFileNameW(nullptr, path, 260);
  return std::wstring(L"Transmit: Install(KvAgent, Velmora Agent, ") + path + L", Velmora Agent)";
}

// The mixed case of -V, -I, -U, -Start and -STOP checks that options match whatever their case.
// "-i now" checks that the whole text must match: it is handled like an empty command line and
// installs nothing. In "-u removes" the event log fails to open, and the removal still has to
// succeed with code 0.
std::vector<Row> Rows() {
  return {
      {"empty", L"", 0, 0, 0, 0, 0, 0, 0, 0, {OPEN}, false, false},
      {"absent", nullptr, 0, 0, 0, 0, 0, 0, 0, 0, {OPEN}, false, false},
      {"empty, event log fails",
       L"",
       0,
       0,
       0,
       0,
       0,
       kFailed,
       0,
       kFailed,
       {OPEN, Report(kFailed)},
       true,
       false},
      {"other text", L"-i now", 0, 0, 0, 0, 0, 0, 0, 0, {OPEN}, false, false},
      {"other text, event log fails",
       L"-x",
       0,
       0,
       0,
       0,
       0,
       kFailed,
       0,
       kFailed,
       {OPEN, Report(kFailed)},
       true,
       false},
      {"-v installed", L"-v", kInfoOnly, 0, 0, 0, 0, 0, 1, kInfoOnly, {IS}, false, true},
      {"-v missing",
       L"-V",
       kMissing,
       0,
       0,
       0,
       0,
       0,
       1,
       kMissing,
       {IS, Report(kMissing)},
       false,
       true},
      {"-i exists", L"-i", kInfoOnly, 0, 0, 0, 0, 0, 1, kInfoOnly, {IS}, false, true},
      {"-i installs",
       L"-I",
       kMissing,
       kInfoOnly,
       0,
       0,
       0,
       0,
       1,
       0,
       {IS, InstallCall(), OPEN, L"Transmit: ReportEvent(4, 100, KvAgent, 0, 0)"},
       false,
       true},
      {"-i install fails",
       L"-i",
       kMissing,
       kFailed,
       0,
       0,
       0,
       0,
       1,
       kFailed,
       {IS, InstallCall()},
       true,
       true},
      {"-u missing", L"-u", kMissing, 0, 0, 0, 0, 0, 1, 0, {IS}, false, true},
      {"-u removes",
       L"-U",
       0,
       0,
       0,
       0,
       0,
       kFailed,
       1,
       0,
       {IS, OPEN, L"Transmit: Uninstall(KvAgent)", L"Transmit: ReportEvent(4, 101, KvAgent, 0, 0)"},
       false,
       true},
      {"-u remove fails",
       L"-u",
       0,
       0,
       kFailed,
       0,
       0,
       0,
       1,
       kFailed,
       {IS, OPEN, L"Transmit: Uninstall(KvAgent)", L"Transmit: ReportEvent(1, 102, KvAgent, 0, 0)",
        Report(kFailed)},
       true,
       true},
      {"-start",
       L"-Start",
       0,
       0,
       0,
       kInfoOnly,
       0,
       0,
       1,
       kInfoOnly,
       {IS, L"Transmit: Start(KvAgent)"},
       false,
       true},
      {"-start fails",
       L"-start",
       0,
       0,
       0,
       kFailed,
       0,
       0,
       1,
       kFailed,
       {IS, L"Transmit: Start(KvAgent)", Report(kFailed)},
       false,
       true},
      {"-start missing",
       L"-start",
       kMissing,
       0,
       0,
       0,
       0,
       0,
       1,
       kMissing,
       {IS, Report(kMissing)},
       false,
       true},
      {"-stop", L"-STOP", 0, 0, 0, 0, 0, 0, 1, 0, {IS, L"Transmit: Stop(KvAgent)"}, false, true},
      {"-stop fails",
       L"-stop",
       0,
       0,
       0,
       0,
       kFailed,
       0,
       1,
       kFailed,
       {IS, L"Transmit: Stop(KvAgent)", Report(kFailed)},
       false,
       true},
      {"-stop missing",
       L"-stop",
       kMissing,
       0,
       0,
       0,
       0,
       0,
       1,
       kMissing,
       {IS, Report(kMissing)},
       false,
       true},
  };
}

// The marker lies beside the test program, not in a temporary directory, so the tests in this file
// share one path and must clear it themselves.
std::string MarkerPath() {
  wchar_t path[260] = {};
  GetModuleFileNameW(nullptr, path, 260);
  std::filesystem::path exe(path);
  return (exe.parent_path() / "KvConfig.ini").string();
}

// Binary mode keeps the \r\n line ends that the marker tests compare. A file that cannot be opened
// reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drops the logger's entries and keeps the order of the others. Searching backwards from position
// 0 can match only at the start, so this is a prefix test.
std::vector<std::wstring> WithoutLog(const std::vector<std::wstring>& journal) {
  std::vector<std::wstring> calls;
  for (const auto& entry : journal) {
    if (entry.rfind(L"CodeLog: ", 0) != 0) calls.push_back(entry);
  }
  return calls;
}

// The marker is removed before each test as well as after it, because one left by an interrupted
// run would upset the checks for its presence and content.
class CommandLineActions : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove(MarkerPath()); }
  void TearDown() override { std::filesystem::remove(MarkerPath()); }
  FakeModules fakes;
};

// The rows share one set of fakes, whose counters keep growing, so the counts for a single row are
// taken as differences from values read before it.
TEST_F(CommandLineActions, DecisionTable) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // All six results are set for each row, so none carries over from the row before.
    FakeControl& transmit = fakes.Control("Transmit");
    transmit.isInstalled = row.isInstalled;
    transmit.install = row.install;
    transmit.uninstall = row.uninstall;
    transmit.start = row.start;
    transmit.stop = row.stop;
    transmit.openEventLog = row.openEventLog;
    fakes.ClearJournal();
    int releasesBefore = transmit.interfaceReleases;
    int productsBefore = fakes.Control("Utility").interfacesMade;
    {
      // The inner scope destroys the service before anything is counted. When 0 is returned the
      // interface is still held after parsing, and its release is seen only once the scope has
      // ended.
      Service service;
      EXPECT_EQ(service.ParseStandardArgs(row.commandLine), row.expectedReturn);
      EXPECT_EQ(service.status.dwWin32ExitCode, row.expectedCode);
      if (row.expectedReturn == 0) {
        EXPECT_NE(service.pServiceCtl, nullptr);
      }
    }
    EXPECT_EQ(WithoutLog(fakes.Journal()), row.expectedCalls);
    EXPECT_EQ(transmit.interfaceReleases - releasesBefore, 1);
    // These are totals over the rows so far: as many creators must have been released as were
    // made.
    EXPECT_EQ(transmit.creatorReleases.load(), transmit.creatorsMade.load());
    FakeControl& utility = fakes.Control("Utility");
    EXPECT_EQ(utility.interfaceReleases.load(), utility.interfacesMade.load());
    // A Utility interface is made only to report a failure, and a failed -i is not reported this
    // way. "-v missing" expects 1, "-i install fails" 0, and "-u missing" also 0 because its final
    // code is 0. The null test must stay ahead of _wcsicmp.
    EXPECT_EQ(utility.interfacesMade - productsBefore, IsFailure(row.expectedCode) &&
                                                               row.commandLine != nullptr &&
                                                               _wcsicmp(row.commandLine, L"-i") != 0
                                                           ? 1
                                                           : 0);

    std::vector<std::wstring> lines = fakes.LogLines();
    // "-i install fails" expects two lines, "-i installs" one and "empty" none. The assertion
    // below stops the test before a missing line could be indexed.
    size_t expectedLines = (row.traced ? 1 : 0) + (row.closingLine ? 1 : 0);
    ASSERT_EQ(lines.size(), expectedLines);
    if (row.traced) {
      EXPECT_EQ(lines[0].rfind(L"FUN-->Service::ParseStandardArgs,LINE-->", 0), 0u) << lines[0];
    }
    if (row.closingLine) {
      // The option is echoed as it was typed, so the row with -V expects "-V" here and not "-v".
      wchar_t closing[256];
      _snwprintf_s(closing, 256, _TRUNCATE,
                   L"Service->ParseStandardArgs: lpCmdLine=%s, Ret=0x%x.\n",
                   row.commandLine != nullptr ? row.commandLine : L"", row.expectedCode);
      EXPECT_EQ(lines.back(), closing);
    }
  }
}

TEST_F(CommandLineActions, FailedInstallWritesMarkerAndKeepsOtherSections) {
  std::ofstream(MarkerPath(), std::ios::binary) << "; kept\r\n[Other]\r\nKey=1\r\n";
  fakes.Control("Transmit").isInstalled = kMissing;
  // The marker holds the code as a signed 32-bit decimal: 0x80006105 is 2147508485, and less
  // 4294967296 that gives the -2147458811 expected below.
  fakes.Control("Transmit").install = 0x80006105;  // bit 31 set: written with a minus sign
  {
    Service service;
    EXPECT_EQ(service.ParseStandardArgs(L"-i"), 1u);
  }
  std::string marker = ReadFile(MarkerPath());
  EXPECT_NE(marker.find("; kept\r\n[Other]\r\nKey=1\r\n"), std::string::npos) << marker;
  EXPECT_NE(marker.find("[Install]\r\nService=-2147458811\r\n"), std::string::npos) << marker;
  // A failed install leaves its code in the marker in place of a report, so Utility must not be
  // called at all.
  EXPECT_TRUE(fakes.Journal("Utility").empty());
}

// Only a failed install writes the marker. The earlier entry must survive byte for byte, neither
// cleared nor rewritten.
TEST_F(CommandLineActions, SuccessfulInstallLeavesEarlierMarkerUntouched) {
  std::ofstream(MarkerPath(), std::ios::binary) << "[Install]\r\nService=95445264\r\n";
  fakes.Control("Transmit").isInstalled = kMissing;
  {
    Service service;
    service.ParseStandardArgs(L"-i");
  }
  EXPECT_EQ(ReadFile(MarkerPath()), "[Install]\r\nService=95445264\r\n");
}

// Without Transmit even the empty command line returns 1, where the table expects 0. CodeLog and
// Utility stay available, so the log lines and the report can still be checked.
TEST_F(CommandLineActions, MissingTransmitReportsOrMarksAndNeverStarts) {
  struct Case {
    const wchar_t* commandLine;
    // Marker and report exclude each other: true expects the file and no report, false a report
    // and no file.
    bool marker;
  } cases[] = {{L"", false}, {L"-v", false}, {L"-i", true}};
  fakes.Use({"CodeLog", "Utility"});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.marker);
    // SetUp runs once for the whole test, so each case has to clear the marker itself.
    std::filesystem::remove(MarkerPath());
    fakes.ClearJournal();
    ResultCode code;
    {
      Service service;
      EXPECT_EQ(service.ParseStandardArgs(c.commandLine), 1u);
      code = service.status.dwWin32ExitCode;
    }
    // Only the low 20 bits are fixed here. The report is compared with the whole code, whatever
    // its upper bits are.
    EXPECT_EQ(code & 0xFFFFFu, 0x06110u);
    EXPECT_EQ(std::filesystem::exists(MarkerPath()), c.marker);
    std::vector<std::wstring> expected;
    if (!c.marker) {
      expected.push_back(Report(code));
    }
    EXPECT_EQ(WithoutLog(fakes.Journal()), expected);
    std::vector<std::wstring> lines = fakes.LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(L"Failed to Load lib (Err=0x", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(L") Transmit"), std::wstring::npos) << lines[0];
  }
}

// Without the executable's whole path there is nothing to register and nowhere to put the
// marker: a cut-short path would name a program that does not exist.
TEST_F(CommandLineActions, InstallWithoutTheExecutablesWholePathRegistersNothing) {
  // A path that could not be read at all is no path too short for its buffer.
  const struct {
    const char* name;
    std::string path;
    std::uint32_t number;
  } cases[] = {{"unreadable", "", ErrUnavailable},
               {"longer than the buffer", "/" + std::string(300, 'k'), ErrBufferTooSmall}};
  fakes.Control("Transmit").isInstalled = kMissing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultCode code;
    {
      Service service;
      // The interface is fetched while the real path can still be read, and the journal is cleared
      // afterwards, so only the calls made by parsing remain in it.
      service.pServiceCtl = CreateServiceCtl();
      ASSERT_NE(service.pServiceCtl, nullptr);
      fakes.ClearJournal();
      g_executablePath = &c.path;
      EXPECT_EQ(service.ParseStandardArgs(L"-i"), 1u);
      // Must be reset before MarkerPath() runs below, since that asks for the executable's path
      // too and would look for the marker in the wrong place.
      g_executablePath = nullptr;
      code = service.status.dwWin32ExitCode;
    }
    EXPECT_EQ(NumberOf(code), c.number);
    // The code carries the agent's module id: the failure is its own, found before Transmit was
    // asked to install.
    EXPECT_EQ(ModuleOf(code), AgentModuleId);
    EXPECT_EQ(WithoutLog(fakes.Journal()), std::vector<std::wstring>{IS});
    EXPECT_FALSE(std::filesystem::exists(MarkerPath()));
  }
}

// With no Utility the report cannot be made, and that second failure must not replace kMissing as
// the result.
TEST_F(CommandLineActions, MissingUtilityLeavesTheFailureInTheCodeOnly) {
  fakes.Use({"CodeLog", "Transmit"});
  fakes.Control("Transmit").isInstalled = kMissing;
  Service service;
  EXPECT_EQ(service.ParseStandardArgs(L"-v"), 1u);
  EXPECT_EQ(service.status.dwWin32ExitCode, kMissing);
}

TEST_F(CommandLineActions, FailedReportIsTracedWithItsOwnCode) {
  fakes.Control("Transmit").isInstalled = kMissing;
  fakes.Control("Utility").reportResult = kFailed;
  Service service;
  service.ParseStandardArgs(L"-v");
  std::vector<std::wstring> lines = fakes.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // The trace line shows the report's own failure, kFailed, while the status keeps kMissing. The
  // text includes a line number, so it has to follow when the traced statement moves.
  EXPECT_NE(lines[0].find(L"Ret=0x7140450(line:113)"), std::wstring::npos) << lines[0];
  EXPECT_EQ(service.status.dwWin32ExitCode, kMissing);
}

}  // namespace
