// The built KvAgent as a process: exit status, trace lines and the install marker, with the
// reference CodeLog and Utility and a fake or absent Transmit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "components/Transmit/TransmitErrors.h"
#include "framework/ModuleIds.h"
#include "framework/ResultCode.h"
#include "platform/Win32.h"
#include "tests/system/AgentHost.h"

namespace {

TEST(AgentCommandLine, ConsoleStartFailsTheDispatcherWithOneTrace) {
  AgentHost host;
  host.UseFake("Transmit");
  ProcessResult run = host.Run("KvAgent", {});
  EXPECT_EQ(run.status, 255) << run.output;
  std::vector<std::string> log = host.LogMessages();
  ASSERT_EQ(log.size(), 1u) << host.ReadFile("KvAgent.log");
  std::string whole = host.ReadFile("KvAgent.log");
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 1) << whole;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      log[0], match,
      std::regex(R"(FUN-->wWinMain,LINE-->\d+\. Err=1063,Ret=0x([0-9a-f]+)\(line:(\d+)\))")))
      << log[0];
  std::uint32_t code = std::stoul(match[1], nullptr, 16);
  EXPECT_EQ(code & 0xFFFFF, 0x06100u);
  EXPECT_EQ(code >> 20, std::stoul(match[2]));
}

// The closing trace is for failures only: a code that is not zero but a success (flags only)
// is the exit code's source and leaves no wWinMain line.
TEST(AgentCommandLine, NonZeroSuccessIsNotTracedAtExit) {
  AgentHost host;
  host.UseFake("Transmit");
  host.SetEnvironment("KV_FAKE_RESULT", "IsInstalled=0x400");
  ProcessResult run = host.Run("KvAgent", {"-v"});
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
  ASSERT_EQ(log.size(), 3u) << host.ReadFile("KvAgent.log");
  EXPECT_EQ(log[1].rfind("Service->ParseStandardArgs: lpCmdLine=x", 0), 0u) << log[1];
}

}  // namespace
