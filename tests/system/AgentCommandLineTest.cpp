// The built KvAgent as a process: exit status, trace lines and the install marker, with the
// reference CodeLog and Utility and a fake or absent Transmit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "components/Transmit/TransmitErrors.h"
#include "framework/ModuleIds.h"
#include "framework/ResultCode.h"
#include "framework/Version.h"
#include "platform/Win32.h"
#include "tests/system/AgentHost.h"

namespace {

// Runs the built KvAgent in a fresh AgentHost per case and checks what the run leaves behind: exit
// status, agent log lines, and the files KvAgent.results and KvConfig.ini. Each case first
// replaces or removes Transmit, because the host must be set up before Run starts the process.
// With Transmit.dll gone the failure is known: its low 20 bits are 0x06110, whose low byte gives
// the exit status 0x10. The log's size is asserted before its lines are indexed.
TEST(AgentCommandLine, ConsoleStartFailsTheDispatcherWithOneTrace) {
  AgentHost host;
  host.UseFake("Transmit");
  ProcessResult run = host.Run("KvAgent", {});
  EXPECT_EQ(run.status, 255) << run.output;
  std::vector<std::string> log = host.LogMessages();
  ASSERT_EQ(log.size(), 1u) << host.ReadFile("KvAgent.log");
  std::string whole = host.ReadFile("KvAgent.log");
  // LogMessages keeps only the agent's own lines, so the newlines of the whole file are counted
  // too: a line from another module would also break the one-trace rule.
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 1) << whole;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      log[0], match,
      std::regex(R"(FUN-->wWinMain,LINE-->\d+\. Err=1063,Ret=0x([0-9a-f]+)\(line:(\d+)\))")))
      << log[0];
  std::uint32_t code = std::stoul(match[1], nullptr, 16);
  EXPECT_EQ(code & 0xFFFFF, 0x06100u);
  // The code's top 12 bits repeat the source line that the trace prints in decimal: 0x12306100 >>
  // 20 is 0x123, which must read as line:291.
  EXPECT_EQ(code >> 20, std::stoul(match[2]));
}

// The closing trace is for failures only: a code that is not zero but a success (flags only)
// is the exit code's source and leaves no wWinMain line.
// Installed from a directory whose name is not UTF-8, the executable's path has no wide form that
// leads back to it: -i fails with its code (0x...06110, the path cannot be had) and creates no
// service that could never start. Nor is anything written under a name the conversion made up.
TEST(AgentCommandLine, InstallFromADirectoryNotNamedInUtf8CreatesNoService) {
  AgentHost host;
  const std::string real = host.Directory() + "/bin\xff\xfe";
  ASSERT_EQ(rename(host.Bin().c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), host.Bin().c_str()), 0);
  const auto names = [&real] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(real))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = names();
  ProcessResult run = host.Run("KvAgent", {"-i"});
  EXPECT_EQ(run.status, 0x10) << run.output;
  ProcessResult query = host.Run("sc", {"query", "KvAgent"});
  EXPECT_NE(query.output.find("1060"), std::string::npos) << query.output;
  EXPECT_EQ(names(), before);
}

// The closing trace is for failures only: a code that is not zero but a success (flags only)
// is the exit code's source and leaves no wWinMain line.
TEST(AgentCommandLine, NonZeroSuccessIsNotTracedAtExit) {
  AgentHost host;
  host.UseFake("Transmit");
  host.SetEnvironment("KV_FAKE_RESULT", "IsInstalled=0x400");
  ProcessResult run = host.Run("KvAgent", {"-v"});
  // 0x400 has a zero low byte, so the status reads 0 either way; the log search below shows that
  // the code was not zero.
  EXPECT_EQ(run.status, 0) << run.output;
  std::string whole = host.ReadFile("KvAgent.log");
  EXPECT_NE(whole.find("Ret=0x400"), std::string::npos) << whole;  // the action's code was 0x400
  EXPECT_EQ(whole.find("FUN-->wWinMain"), std::string::npos) << whole;
}

TEST(AgentCommandLine, WithoutTransmitNothingStarts) {
  AgentHost host;
  host.Remove("Transmit.dll");
  ProcessResult run = host.Run("KvAgent", {});
  EXPECT_EQ(run.status, 0x10) << run.output;
  std::vector<std::string> log = host.LogMessages();
  ASSERT_EQ(log.size(), 3u) << host.ReadFile("KvAgent.log");
  EXPECT_TRUE(std::regex_match(
      log[0], std::regex(R"(Failed to Load lib \(Err=0x[0-9a-f]+06002\) Transmit)")))
      << log[0];
  EXPECT_TRUE(std::regex_match(
      log[1], std::regex(R"(Service->ParseStandardArgs: lpCmdLine=, Ret=0x[0-9a-f]+06110\.)")))
      << log[1];
  EXPECT_EQ(log[2].rfind("FUN-->wWinMain,", 0), 0u) << log[2];
  // The failure went to the product.
  EXPECT_NE(host.ReadFile("KvAgent.results").find("06110"), std::string::npos);
}

TEST(AgentCommandLine, FailedInstallIsMarkedNotReported) {
  AgentHost host;
  host.Remove("Transmit.dll");
  {
    // Binary mode keeps the CR LF pairs as written, and the block closes the file before the agent
    // adds to it.
    std::ofstream marker(host.Bin() + "/KvConfig.ini", std::ios::binary);
    marker << "[Product]\r\nChannel=stable\r\n";
  }
  ProcessResult run = host.Run("KvAgent", {"-i"});
  EXPECT_EQ(run.status, 0x10) << run.output;
  std::string marker = host.ReadFile("KvConfig.ini");
  EXPECT_NE(marker.find("[Product]\r\nChannel=stable\r\n"), std::string::npos) << marker;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(marker, match, std::regex("\\[Install\\]\r\nService=(\\d+)\r\n")))
      << marker;
  EXPECT_EQ(std::stoul(match[1]) & 0xFFFFF, 0x06110u);
  // ReadFile also gives an empty string for a missing file, so this holds whether the file is
  // absent or empty.
  EXPECT_EQ(host.ReadFile("KvAgent.results"), "");
}

// A service marked for delete, held by a handle, is not installed: "-i" fails with the Transmit
// code that carries 1072 and marks it, and nothing is lost when the held handle closes.
TEST(AgentCommandLine, InstallOverAServiceMarkedForDeleteFails) {
  AgentHost host;
  ASSERT_EQ(host.Run("KvAgent", {"-i"}).status, 0);
  setenv("KV_SCM_ROOT", host.Root().c_str(), 1);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE held = OpenServiceW(manager, L"KvAgent", SERVICE_QUERY_STATUS);
  ASSERT_NE(held, nullptr) << GetLastError();
  EXPECT_EQ(host.Run("KvAgent", {"-u"}).status, 0);

  ProcessResult run = host.Run("KvAgent", {"-i"});
  EXPECT_EQ(run.status, static_cast<int>(TransmitErrMarkedForDelete)) << run.output;
  std::smatch match;
  std::string marker = host.ReadFile("KvConfig.ini");
  ASSERT_TRUE(std::regex_search(marker, match, std::regex("\\[Install\\]\r\nService=(-?\\d+)\r\n")))
      << marker;
  const ResultCode code = static_cast<ResultCode>(std::stol(match[1]));
  EXPECT_EQ(ModuleOf(code), TransmitModuleId);
  EXPECT_EQ(NumberOf(code), static_cast<std::uint32_t>(TransmitErrMarkedForDelete));

  CloseServiceHandle(held);
  SetLastError(0);
  EXPECT_EQ(OpenServiceW(manager, L"KvAgent", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(manager);
  EXPECT_EQ(host.Run("KvAgent", {"-i"}).status, 0);
  unsetenv("KV_SCM_ROOT");
}

TEST(AgentCommandLine, OtherActionsReachTheProduct) {
  for (const char* option : {"-v", "-start", "-STOP", "-u"}) {
    SCOPED_TRACE(option);
    // A new host for each option keeps one run's results from satisfying the check of the next.
    AgentHost host;
    host.Remove("Transmit.dll");
    ProcessResult run = host.Run("KvAgent", {option});
    EXPECT_EQ(run.status, 0x10) << run.output;
    EXPECT_NE(host.ReadFile("KvAgent.results").find("06110"), std::string::npos);
    EXPECT_EQ(host.ReadFile("KvConfig.ini"), "");
  }
}

TEST(AgentCommandLine, ArgumentsAreJoinedBySingleBlanks) {
  AgentHost host;
  host.Remove("Transmit.dll");
  host.Run("KvAgent", {"-i", "now"});
  std::vector<std::string> log = host.LogMessages();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1].find("lpCmdLine=-i now,"), std::string::npos) << log[1];
  EXPECT_EQ(host.ReadFile("KvConfig.ini"), "");  // "-i now" is no option
}

TEST(AgentCommandLine, CraftedCommandLineCannotForgeLogLines) {
  AgentHost host;
  host.Remove("Transmit.dll");
  host.Run("KvAgent", {"x\nFUN-->wWinMain,LINE-->1. Err=0,Ret=0x0(line:0)"});
  std::vector<std::string> log = host.LogMessages();
  // Three lines are what a plain run without Transmit leaves: load failure, parsed arguments,
  // closing trace.
  ASSERT_EQ(log.size(), 3u) << host.ReadFile("KvAgent.log");
  EXPECT_EQ(log[1].rfind("Service->ParseStandardArgs: lpCmdLine=x", 0), 0u) << log[1];
}

// The code a run left in its log: the closing line of an action, or wWinMain's failure line.
std::uint32_t LastLoggedCode(const AgentHost& host) {
  std::vector<std::string> log = host.LogMessages();
  std::smatch match;
  for (auto line = log.rbegin(); line != log.rend(); ++line) {
    if (std::regex_search(*line, match, std::regex(R"(Ret=0x([0-9a-f]+))")))
      return static_cast<std::uint32_t>(std::stoul(match[1], nullptr, 16));
  }
  return 0xFFFFFFFFu;
}

std::string WithCode(const std::string& pattern, std::uint32_t code) {
  std::string text = pattern;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  for (std::size_t at; (at = text.find("CODE")) != std::string::npos;) text.replace(at, 4, hex);
  return text;
}

// Each run from a console says, in one line on standard error, what it did and its code; the
// exit status stays the code's. One host, in order: misuses first, then the whole life.
TEST(AgentCommandLine, EveryRunSaysWhatItDidInOneLine) {
  const std::string entry =
      ", so this is the service's entry, for the service manager to start; started by hand it "
      "does nothing (code CODE). Options, alone and in any letter case: -v verify, -i install, "
      "-u remove, -start, -stop.\n";
  struct Row {
    std::vector<std::string> arguments;
    int status;  // -1: the code's low byte (a failure)
    std::string line;
  };
  const Row rows[] = {
      {{},
       255,
       "KvAgent " KV_VERSION_NARROW
       ": this is the service's entry, for the service manager to start; started by "
       "hand it does nothing (code CODE). Options, alone and in any letter case: -v verify, -i "
       "install, -u remove, -start, -stop.\n"},
      {{"-x"}, 255, "KvAgent " KV_VERSION_NARROW ": \"-x\" is no option" + entry},
      {{"--help"}, 255, "KvAgent " KV_VERSION_NARROW ": \"--help\" is no option" + entry},
      {{"-i", "now"}, 255, "KvAgent " KV_VERSION_NARROW ": \"-i now\" is no option" + entry},
      {{"x\nforged"}, 255, "KvAgent " KV_VERSION_NARROW ": \"x?forged\" is no option" + entry},
      // A terminal's escape and DEL are shown as '?' too: the text cannot redraw the line.
      {{"x\x1b[2J\x7f!"}, 255, "KvAgent " KV_VERSION_NARROW ": \"x?[2J?!\" is no option" + entry},
      // The line shows at most 255 characters of the text.
      {{std::string(300, 'w')},
       255,
       "KvAgent " KV_VERSION_NARROW ": \"" + std::string(255, 'w') + "\" is no option" + entry},
      {{"-v"}, -1, "KvAgent -v: found no service KvAgent (code CODE; kvcode CODE explains it).\n"},
      {{"-start"},
       -1,
       "KvAgent -start: found no service KvAgent; nothing started (code CODE; kvcode CODE "
       "explains it).\n"},
      {{"-stop"},
       -1,
       "KvAgent -stop: found no service KvAgent; nothing stopped (code CODE; kvcode CODE "
       "explains it).\n"},
      {{"-u"}, 0, "KvAgent -u: found no service KvAgent; nothing to remove (code 0x00000000).\n"},
      {{"-i"}, 0, "KvAgent -i: installed the service KvAgent (code 0x00000000).\n"},
      {{"-I"},
       0,
       "KvAgent -I: the service KvAgent is installed already; nothing changed (code "
       "0x00000000).\n"},
      {{"-v"}, 0, "KvAgent -v: the service KvAgent is installed (code 0x00000000).\n"},
      {{"-start"}, 0, "KvAgent -start: started the service KvAgent; it runs (code 0x00000000).\n"},
      {{"-start"},
       6,
       "KvAgent -start: could not start the service KvAgent (code CODE; kvcode CODE explains "
       "it).\n"},
      {{"-stop"}, 0, "KvAgent -stop: stopped the service KvAgent (code 0x00000000).\n"},
      {{"-stop"},
       7,
       "KvAgent -stop: could not stop the service KvAgent (code CODE; kvcode CODE explains "
       "it).\n"},
      {{"-u"}, 0, "KvAgent -u: removed the service KvAgent (code 0x00000000).\n"},
  };
  AgentHost host;
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& argument : row.arguments) shown += " " + argument;
    SCOPED_TRACE("KvAgent" + shown);
    ProcessResult run = host.Run("KvAgent", row.arguments);
    std::uint32_t code = LastLoggedCode(host);
    EXPECT_EQ(run.output, WithCode(row.line, code));
    EXPECT_EQ(run.status, row.status >= 0 ? row.status : static_cast<int>(code & 0xFF));
  }
}

TEST(AgentCommandLine, WithoutServiceControlTheLineSaysNothingWasDone) {
  AgentHost host;
  host.Remove("Transmit.dll");
  for (const char* option : {"-v", "-i", ""}) {
    SCOPED_TRACE(option);
    ProcessResult run = host.Run(
        "KvAgent", *option ? std::vector<std::string>{option} : std::vector<std::string>{});
    std::uint32_t code = LastLoggedCode(host);
    std::string prefix = *option ? std::string("KvAgent ") + option : "KvAgent";
    EXPECT_EQ(
        run.output,
        WithCode(prefix + ": could not obtain the service control from Transmit.dll (the log says "
                          "why), so nothing was done for the service KvAgent (code CODE; kvcode "
                          "CODE explains it).\n",
                 code));
    EXPECT_EQ(run.status, 0x10);
  }
}

}  // namespace
