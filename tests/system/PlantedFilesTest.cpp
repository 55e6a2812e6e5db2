// Names planted where the agent keeps its files (the install marker KvConfig.ini, the log
// KvAgent.log, the results KvAgent.results, the crash dump dump6.dmp): a link, a hard link to
// another file, a FIFO, a link to /dev/zero, a directory, an oversized marker. The agent refuses
// each at once with the code it has for a file it cannot use, and what the name leads to is left
// exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/system/AgentHost.h"

namespace {

enum class Planted { Link, HardLink, Fifo, LinkToZero, Directory, Oversized };

struct PlantedCase {
  const char* name;
  Planted planted;
};

constexpr PlantedCase kPlantedCases[] = {
    {"symbolic link to a file", Planted::Link}, {"hard link to a file", Planted::HardLink},
    {"FIFO nobody opens", Planted::Fifo},       {"symbolic link to /dev/zero", Planted::LinkToZero},
    {"directory", Planted::Directory},          {"regular file over 1 MiB", Planted::Oversized},
};

constexpr char kTargetText[] = "[Product]\r\nChannel=stable\r\n";

// What a planted name is and leads to, to be compared before and after.
struct Snapshot {
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::string target;
  bool operator==(const Snapshot& other) const {
    return inode == other.inode && mode == other.mode && size == other.size &&
           target == other.target;
  }
};

// One host per case, with one name planted beside the executable.
class PlantedHost {
 public:
  PlantedHost(Planted planted, const std::string& name) {
    path_ = host.Bin() + "/" + name;
    target_ = host.Directory() + "/target";
    std::ofstream(target_, std::ios::binary) << kTargetText;
    switch (planted) {
      case Planted::Link:
        planted_ = symlink(target_.c_str(), path_.c_str()) == 0;
        break;
      case Planted::HardLink:
        planted_ = link(target_.c_str(), path_.c_str()) == 0;
        break;
      case Planted::Fifo:
        planted_ = mkfifo(path_.c_str(), 0600) == 0;
        break;
      case Planted::LinkToZero:
        planted_ = symlink("/dev/zero", path_.c_str()) == 0;
        break;
      case Planted::Directory:
        planted_ = mkdir(path_.c_str(), 0700) == 0;
        break;
      case Planted::Oversized:
        std::ofstream(path_, std::ios::binary) << "[Install]\r\n"
                                               << std::string((1 << 20) + 1, ';');
        planted_ = true;
        break;
    }
    before_ = Take();
  }
  bool IsPlanted() const { return planted_; }
  // KvAgent with option and no Transmit.dll: the action fails and its code is reported.
  ProcessResult RunWithoutServiceControl(const char* option) {
    host.Remove("Transmit.dll");
    return host.Run("KvAgent", {option});
  }
  void ExpectUntouched() const {
    EXPECT_TRUE(Take() == before_) << "the planted name was changed";
    EXPECT_EQ(Take().target, kTargetText) << "what the name leads to was changed";
  }
  AgentHost host;

 private:
  Snapshot Take() const {
    Snapshot snapshot;
    struct stat status {};
    if (lstat(path_.c_str(), &status) == 0)
      snapshot = {status.st_ino, status.st_mode, status.st_size, ""};
    std::ifstream in(target_, std::ios::binary);
    snapshot.target.assign(std::istreambuf_iterator<char>(in), {});
    return snapshot;
  }
  std::string path_, target_;
  Snapshot before_;
  bool planted_ = false;
};

// A failed install records its code in the marker; a planted marker gets nothing, and the run
// ends with the install's own code, at once.
TEST(PlantedFiles, InstallMarkerIsNotWrittenThroughAPlantedName) {
  for (const PlantedCase& c : kPlantedCases) {
    SCOPED_TRACE(c.name);
    PlantedHost local(c.planted, "KvConfig.ini");
    ASSERT_TRUE(local.IsPlanted());
    ProcessResult run = local.RunWithoutServiceControl("-i");
    EXPECT_EQ(run.status, 0x10) << run.output;  // 0x05B06110: no service-control interface
    local.ExpectUntouched();
  }
}

// The log's lines are dropped; the program's own result is unchanged.
TEST(PlantedFiles, LogIsNotWrittenThroughAPlantedName) {
  for (const PlantedCase& c : kPlantedCases) {
    if (c.planted == Planted::Oversized) continue;  // a long log is rotated, not refused
    SCOPED_TRACE(c.name);
    PlantedHost local(c.planted, "KvAgent.log");
    ASSERT_TRUE(local.IsPlanted());
    ProcessResult run = local.RunWithoutServiceControl("-v");
    EXPECT_EQ(run.status, 0x10) << run.output;
    local.ExpectUntouched();
  }
}

// A failed action's code goes to the results file; a planted one gets nothing, and the report's
// failure (the Utility module's 0x...a8105, "the results file cannot be opened or written") is
// traced. The run ends with the action's own code.
TEST(PlantedFiles, ResultsAreNotWrittenThroughAPlantedName) {
  for (const PlantedCase& c : kPlantedCases) {
    if (c.planted == Planted::Oversized) continue;  // a long results file is rotated, not refused
    SCOPED_TRACE(c.name);
    PlantedHost local(c.planted, "KvAgent.results");
    ASSERT_TRUE(local.IsPlanted());
    ProcessResult run = local.RunWithoutServiceControl("-v");
    EXPECT_EQ(run.status, 0x10) << run.output;
    int refused = 0;
    for (const std::string& line : local.host.LogMessages()) {
      if (std::regex_search(line, std::regex(R"(Ret=0x[0-9a-f]{1,3}a8105\()"))) ++refused;
    }
    EXPECT_EQ(refused, 1) << "the refused report is traced once";
    local.ExpectUntouched();
  }
}

// The crash filter cannot create its dump (0x...06105, traced twice) and leaves the crash to the
// system.
TEST(PlantedFiles, DumpIsNotWrittenThroughAPlantedName) {
  for (const PlantedCase& c : kPlantedCases) {
    if (c.planted == Planted::Oversized) continue;  // an earlier dump is simply replaced
    SCOPED_TRACE(c.name);
    PlantedHost local(c.planted, "dump6.dmp");
    ASSERT_TRUE(local.IsPlanted());
    local.host.UseFake("Transmit");
    local.host.SetEnvironment("KV_FAKE_CRASH", "IsInstalled");
    ProcessResult run = local.host.Run("KvAgent", {"-v"});
    EXPECT_EQ(run.status, 128 + 11) << run.output;
    std::vector<std::string> summary;
    for (const std::string& line : local.host.LogMessages()) {
      if (line.rfind("ExceptionHandler --->", 0) == 0) summary.push_back(line);
    }
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(summary[0], std::regex(R"(.*retval=0x0,Ret=0x[0-9a-f]{1,3}06105,.*)")))
        << summary[0];
    local.ExpectUntouched();
  }
}

// What the agent creates for itself is its owner's only: the dump holds thread stacks.
TEST(PlantedFiles, NewLogAndDumpAreOwnerOnly) {
  AgentHost host;
  host.UseFake("Transmit");
  host.SetEnvironment("KV_FAKE_CRASH", "IsInstalled");
  ProcessResult run = host.Run("KvAgent", {"-v"});
  EXPECT_EQ(run.status, 5) << run.output;
  for (const char* name : {"KvAgent.log", "dump6.dmp"}) {
    SCOPED_TRACE(name);
    struct stat status {};
    ASSERT_EQ(stat((host.Bin() + "/" + name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
}

}  // namespace
