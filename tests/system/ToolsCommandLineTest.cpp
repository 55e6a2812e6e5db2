// Every tool starts alike: --help on standard output with status 0, --version naming the
// project's version, and a command line it cannot use answered with the usage and status 2.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/Version.h"
#include "tests/system/ScRunner.h"

namespace {

struct ToolRow {
  const char* name;
  const char* synopsis;             // the first line of --help
  std::vector<std::string> misuse;  // arguments it cannot use
  const char* problem;              // the line before the usage, or "" for none
};

// The relay client's rows differ only in what they cannot use.
ToolRow RelayClientMisuse(std::vector<std::string> misuse) {
  return {"relayclient",
          "usage: relayclient [--endpoint transmit|dispatch|worker] [--show] [--clients N] "
          "[--count M]\n",
          std::move(misuse), ""};
}

const ToolRow kTools[] = {
    {"kvcode", "usage: kvcode CODE...\n", {}, "kvcode: no CODE given\n"},
    {"worker",
     "usage: worker [--log FILE] [--task-running] [--relay-result 0xN] [--quiet-relay] [--dir "
     "DIR]\n",
     {"--bogus"},
     ""},
    RelayClientMisuse({"--endpoint", "nowhere", "x"}),
    // --idle needs a count of at least one.
    RelayClientMisuse({"--idle", "0", "x"}),
    // The hostile peers need a count of at least one, --answer-twice a --serve, and one runs at
    // a time.
    RelayClientMisuse({"--half-sent", "0", "x"}),
    RelayClientMisuse({"--churn", "0", "x"}),
    RelayClientMisuse({"--answer-twice", "x"}),
    RelayClientMisuse({"--half-sent", "2", "--churn", "2", "x"}),
    RelayClientMisuse({"--idle", "2", "--half-sent", "2", "x"}),
    {"kvprobe", "usage: kvprobe DIRECTORY\n", {"a", "b"}, ""},
    {"sc", "usage: sc VERB [NAME] [options]\n", {}, ""},
};

std::string Tool(const ToolRow& row) { return std::string(KV_BIN_DIR) + "/" + row.name; }

TEST(ToolsCommandLine, HelpIsOnStandardOutputWithStatusZero) {
  for (const ToolRow& row : kTools) {
    for (const char* ask : {"--help", "-h", "/?"}) {
      SCOPED_TRACE(std::string(row.name) + " " + ask);
      SplitOutcome run = RunSplit({Tool(row), ask});
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out.substr(0, std::string(row.synopsis).size()), row.synopsis) << run.out;
      EXPECT_NE(run.out.find("\n\n"), std::string::npos) << "no text beyond the usage";
    }
  }
}

TEST(ToolsCommandLine, VersionNamesTheToolAndTheProjectVersion) {
  for (const ToolRow& row : kTools) {
    SCOPED_TRACE(row.name);
    SplitOutcome run = RunSplit({Tool(row), "--version"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, std::string(row.name) + " " KV_VERSION_NARROW " (Velmora Agent)\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(ToolsCommandLine, MisuseGivesTheUsageOnStandardErrorWithStatusTwo) {
  for (const ToolRow& row : kTools) {
    if (std::string(row.name) == "sc") continue;  // sc answers by verb, as sc.exe does
    SCOPED_TRACE(row.name);
    std::vector<std::string> command = {Tool(row)};
    command.insert(command.end(), row.misuse.begin(), row.misuse.end());
    SplitOutcome run = RunSplit(command);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    std::string expected = std::string(row.problem) + row.synopsis;
    EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - std::string(" --help says more)\n").size()),
              " --help says more)\n")
        << run.err;
  }
}

// kvcode describes every code it is given, one as well as several; one it cannot read is
// named on standard error and makes the status 2, and the others are still described.
TEST(ToolsCommandLine, KvCodeDescribesEachCodeItIsGiven) {
  const std::string kvcode = std::string(KV_BIN_DIR) + "/kvcode";
  const std::string k1063 =
      "1063 (0x427): Win32 error 1063: The service process could not connect to the service "
      "controller.\n";
  const std::string kZero = "0: success\n";
  const struct {
    std::vector<std::string> codes;
    int status;
    std::string out, err;
  } cases[] = {
      {{"1063"}, 0, k1063, ""},
      {{"1063", "0"}, 0, k1063 + kZero, ""},
      {{"1063", "nine", "0"}, 2, k1063 + kZero, "kvcode: 'nine' is not a 32-bit number\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes.size());
    std::vector<std::string> command = {kvcode};
    command.insert(command.end(), c.codes.begin(), c.codes.end());
    SplitOutcome run = RunSplit(command);
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
