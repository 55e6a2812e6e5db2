// What the service manager tells after its record of a run was cut short: the service's monitor
// killed under a running service, or the manager's root on a file system that is full when the
// service starts or fills up while it runs. sc query and sc history say what reached the manager
// and what was lost, never that a service that ran never started.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/eventlog/EventLogFraming.h"
#include "platform/eventlog/EventRecord.h"
#include "platform/scm/MonitorProtocol.h"
#include "tests/SkipOrFail.h"
#include "tests/system/ScRunner.h"
#include "tests/system/ScmTestRoot.h"

namespace {

enum class Fault { MonitorKilled, DiskFullWhileRunning, DiskFullPastTheReserve, DiskFullAtStart };

struct RecordCase {
  const char* name;
  Fault fault;
};

constexpr RecordCase kRecordCases[] = {
    {"the monitor is killed under the running service", Fault::MonitorKilled},
    {"the root's file system fills up while the service runs", Fault::DiskFullWhileRunning},
    {"a full root and more reports than the run reserved room for", Fault::DiskFullPastTheReserve},
    {"the root's file system is full when the service is started", Fault::DiskFullAtStart},
};

// A small tmpfs as the manager's root, so that it can be filled; mounting one needs root.
class SmallRoot {
 public:
  explicit SmallRoot(const std::string& path) : path_(path) {
    mkdir(path.c_str(), 0700);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
  }
  // After the test root's own clean-up, which cannot remove a mount point.
  ~SmallRoot() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    std::error_code error;
    std::filesystem::remove_all(path_.substr(0, path_.rfind('/')), error);
  }
  bool mounted() const { return mounted_; }
  // Writes a file until the file system has no room left.
  void Fill() const {
    std::ofstream filler(path_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

pid_t MonitorPid(const ScmTestRoot& root) {
  std::ifstream lock(root.root() + "/run/kvsample.lock");
  long pid = 0;
  lock >> pid;
  return static_cast<pid_t>(pid);
}

bool WaitForState(const std::string& stateLine) {
  for (int i = 0; i < 1000; ++i) {
    if (Contains(Sc({"query", "KvSample"}).out, stateLine)) return true;
    usleep(10000);
  }
  return false;
}

TEST(ScmRecordFaults, QueryAndHistoryTellWhatReachedTheManager) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SmallRoot> small;
    ScmTestRoot root;
    if (c.fault != Fault::MonitorKilled) {
      if (geteuid() != 0)
        KV_SKIP_UNLESS_CI(
            "a full file system for the root needs a tmpfs, which only root may mount");
      small = std::make_unique<SmallRoot>(root.root());
      // Root in a container may still not be allowed to mount: a limit of the host, not a missing
      // setup.
      if (!small->mounted())
        GTEST_SKIP() << "no tmpfs could be mounted for the root here (not permitted)";
    }
    Outcome created = Sc({"create", "KvSample", "binPath=", KV_SAMPLE_SERVICE});
    ASSERT_EQ(created.exitStatus, 0) << created.out;

    if (c.fault == Fault::DiskFullAtStart) {
      small->Fill();
      Outcome started = Sc({"start", "KvSample"});
      EXPECT_NE(started.exitStatus, 0);
      EXPECT_TRUE(Contains(started.out, "[SC] StartService FAILED 112:")) << started.out;
      Outcome query = Sc({"query", "KvSample"});
      EXPECT_TRUE(Contains(query.out, "WIN32_EXIT_CODE    : 1077  (0x435)")) << query.out;
      EXPECT_TRUE(root.WaitUntilNothingRuns(10000));
      continue;
    }

    Outcome started = Sc({"start", "KvSample"});
    ASSERT_EQ(started.exitStatus, 0) << started.out;
    ASSERT_TRUE(WaitForState("STATE              : 4  RUNNING"));
    if (c.fault == Fault::MonitorKilled) {
      ASSERT_GT(MonitorPid(root), 0);
      ASSERT_EQ(kill(MonitorPid(root), SIGKILL), 0);
    } else {
      small->Fill();
      // Every control ends with a report of the current status: more than the reserve holds.
      const int controls =
          c.fault == Fault::DiskFullPastTheReserve ? 2 * int(kv::scm::kReservedHistoryReports) : 0;
      for (int i = 0; i < controls; ++i)
        ASSERT_EQ(Sc({"control", "KvSample", "128"}).exitStatus, 0);
      Outcome stopped = Sc({"stop", "KvSample"});
      EXPECT_EQ(stopped.exitStatus, 0) << stopped.out;
    }
    // A killed monitor's service is told to stop as well, and ends.
    ASSERT_TRUE(root.WaitUntilNothingRuns(10000));

    Outcome query = Sc({"query", "KvSample"});
    Outcome history = ScHistory("KvSample");
    EXPECT_TRUE(Contains(query.out, "STATE              : 1  STOPPED")) << query.out;
    EXPECT_FALSE(Contains(query.out, "1077")) << query.out;
    if (c.fault == Fault::MonitorKilled) {
      EXPECT_TRUE(Contains(query.out, "WIN32_EXIT_CODE    : 1067  (0x42b)")) << query.out;
      EXPECT_TRUE(Contains(
          query.out, "sc: the monitor of KvSample ended before it recorded the end of the run"))
          << query.out;
      EXPECT_TRUE(
          Contains(history.out,
                   "state=4 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n"
                   "records lost: the monitor ended before it recorded the end of the run\n"))
          << history.out;
    } else if (c.fault == Fault::DiskFullPastTheReserve) {
      // The status itself has its room; the reports past the reserve are counted as lost.
      EXPECT_TRUE(Contains(query.out, "WIN32_EXIT_CODE    : 0  (0x0)")) << query.out;
      EXPECT_TRUE(Contains(query.out, "could not be written to the service manager's root"))
          << query.out;
      EXPECT_TRUE(Contains(history.out, "records lost: ")) << history.out;
      EXPECT_TRUE(Contains(history.out, " status report(s) could not be written\n")) << history.out;
      EXPECT_FALSE(Contains(history.out, "state=1 "))
          << "the last reports cannot have been written";
    } else {
      // The records had their room reserved at the start: nothing is lost.
      EXPECT_TRUE(Contains(query.out, "WIN32_EXIT_CODE    : 0  (0x0)")) << query.out;
      EXPECT_TRUE(Contains(history.out,
                           "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
                           "state=1 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n"))
          << history.out;
      EXPECT_FALSE(Contains(history.out, "records lost")) << history.out;
    }
  }
}

std::string FramedEvent(std::uint32_t id) {
  kv::eventlog::EventRecord record;
  record.time = "2027-01-03T22:00:00.000Z";
  record.source = "KvSample";
  record.type = 4;
  record.id = id;
  record.text = "event\r\n";
  const auto framed = kv::eventlog::FrameEventRecord(kv::eventlog::EncodeEventRecord(record));
  return std::string(framed.data(), framed.size());
}

// A rotation killed after its rename leaves eventlog.1 and no eventlog, and a writer killed in
// the middle of a record leaves it torn: sc events prints every whole record of both files, oldest
// first, and says which bytes it passed over.
TEST(ScmRecordFaults, EventsShowBothFilesAndSayWhatWasSkipped) {
  ScmTestRoot root;
  ASSERT_EQ(mkdir(root.root().c_str(), 0700), 0);
  const std::string torn = FramedEvent(101).substr(0, 20);
  std::ofstream(root.root() + "/eventlog.1", std::ios::binary) << FramedEvent(100) << torn;
  Outcome events = Sc({"events"});
  EXPECT_EQ(events.exitStatus, ERROR_INVALID_DATA) << events.out;  // 13, sc's status for it
  EXPECT_TRUE(Contains(events.out, "source=KvSample type=information id=100 text=\"event\"\n"))
      << events.out;
  EXPECT_TRUE(Contains(events.out, "[SC] events: 20 bytes of eventlog.1 at offset " +
                                       std::to_string(FramedEvent(100).size()) +
                                       " are no whole record, skipped"))
      << events.out;

  std::ofstream(root.root() + "/eventlog", std::ios::binary) << FramedEvent(102);
  events = Sc({"events"});
  const size_t older = events.out.find(" id=100 "), newer = events.out.find(" id=102 ");
  EXPECT_NE(older, std::string::npos) << events.out;
  EXPECT_NE(newer, std::string::npos) << events.out;
  EXPECT_LT(older, newer) << "the previous generation comes first";
}

}  // namespace
