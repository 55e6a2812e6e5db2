// The event log file under a writer that dies at any step, a record torn in half, a full log and a
// writer that waited for another's rotation: every record written whole is read back, in order,
// from both files, and what is passed over is reported.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/eventlog/EventLogFile.h"
#include "platform/eventlog/EventLogFraming.h"
#include "platform/eventlog/EventRecord.h"
#include "tests/unit/eventlog/EventLogTestSupport.h"

namespace kv::eventlog {
namespace {

PlatformString Line(std::uint32_t id) {
  EventRecord record;
  record.time = "2027-01-03T22:00:00.000Z";
  record.source = "KvAgent";
  record.type = 4;
  record.id = id;
  record.strings.emplace_back(("record \x1e" + std::to_string(id)).c_str());  // the marker, escaped
  record.text = "Debug: record\r\n";
  return EncodeEventRecord(record);
}

std::string Framed(std::uint32_t id) {
  const PlatformString framed = FrameEventRecord(Line(id));
  return std::string(framed.data(), framed.size());
}

struct Read {
  std::vector<std::uint32_t> ids;
  std::vector<SkippedBytes> skipped;
};

Read ReadIds(std::string_view contents) {
  Read read;
  std::vector<std::string_view> lines;
  SplitEventLog(contents, &lines, &read.skipped);
  for (std::string_view line : lines) {
    EventRecord record;
    EXPECT_TRUE(DecodeEventRecord(line, &record)) << line;
    read.ids.push_back(record.id);
    EXPECT_EQ(std::string(record.strings.at(0).c_str()), "record \x1e" + std::to_string(record.id));
  }
  return read;
}

// Both files as `sc events` reads them, previous generation first.
Read ReadLog(const std::string& path) {
  EventLogFiles files;
  EXPECT_EQ(ReadEventLog(PlatformString(path.c_str()), &files), 0u);
  Read previous = ReadIds(files.previous), current = ReadIds(files.current);
  previous.ids.insert(previous.ids.end(), current.ids.begin(), current.ids.end());
  previous.skipped.insert(previous.skipped.end(), current.skipped.begin(), current.skipped.end());
  return previous;
}

DWORD Append(const std::string& path, std::uint32_t id, std::uint64_t limit) {
  return AppendEventRecord(PlatformString(path.c_str()), FrameEventRecord(Line(id)), limit);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(EventLogFraming, TornRecordIsPassedOverAndTheNextOneRead) {
  const std::string first = Framed(1), torn = Framed(2), next = Framed(3);
  std::string flipped = torn;
  flipped[flipped.size() - 5] ^= 0x01;
  std::string longer = torn;
  longer.replace(5, 8, "000000ff");
  const struct {
    const char* name;
    std::string damaged;
  } kCases[] = {
      {"cut inside its header", torn.substr(0, 10)},
      {"cut inside its payload", torn.substr(0, torn.size() / 2)},
      {"cut before its line feed", torn.substr(0, torn.size() - 1)},
      {"a payload byte changed", flipped},
      {"a length past the record", longer},
      {"a stray line of no known form", "not a record\x1e at all\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Read read = ReadIds(first + c.damaged + next);
    EXPECT_EQ(read.ids, (std::vector<std::uint32_t>{1, 3}));
    ASSERT_EQ(read.skipped.size(), 1u);
    EXPECT_EQ(read.skipped[0].offset, first.size());
    EXPECT_EQ(read.skipped[0].count, c.damaged.size());
  }
}

// A log of the unframed lines older writers left is read, and records framed after them follow.
TEST(EventLogFraming, OlderUnframedLinesAreStillRead) {
  const PlatformString bare = Line(1);
  const Read read = ReadIds(std::string(bare.data(), bare.size()) + Framed(2));
  EXPECT_EQ(read.ids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(read.skipped.empty());
}

class EventLogFileTest : public ::testing::Test {
 protected:
  void TearDown() override { SetEventLogProbe(nullptr); }
  testing::TemporaryRoot root_;
  const std::string path_ = root_.path() + "/eventlog";
};

// Three records fill the log to this limit; the fourth rotates it.
std::uint64_t LimitForThree() { return 3 * Framed(1).size() + Framed(1).size() / 2; }

EventLogStep g_killAt;
void KillAtArmedStep(EventLogStep step) {
  if (step == g_killAt) kill(getpid(), SIGKILL);
}

// A writer killed after each step of an append, with and without a rotation: every record written
// whole is read back in order from both files, the killed one whole or not at all, and the next
// writer's record follows.
TEST_F(EventLogFileTest, WriterKilledAtEveryStepLosesNoWholeRecord) {
  const struct {
    EventLogStep step;
    const char* name;
    bool rotating;
    bool written;
  } kCases[] = {
      {EventLogStep::kWaitingForLock, "before the lock", false, false},
      {EventLogStep::kLocked, "locked", false, false},
      {EventLogStep::kOpened, "log opened", false, false},
      {EventLogStep::kWritten, "record written", false, true},
      {EventLogStep::kWaitingForLock, "before the lock of a rotation", true, false},
      {EventLogStep::kLocked, "locked for a rotation", true, false},
      {EventLogStep::kOpened, "full log opened", true, false},
      {EventLogStep::kRotating, "about to rename", true, false},
      {EventLogStep::kRenamed, "renamed, no current log", true, false},
      {EventLogStep::kReopened, "new log created", true, false},
      {EventLogStep::kWritten, "record written after the rotation", true, true},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    std::remove(path_.c_str());
    std::remove((path_ + ".1").c_str());
    const std::uint32_t before = row.rotating ? 3 : 2;
    for (std::uint32_t id = 1; id <= before; ++id)
      ASSERT_EQ(Append(path_, id, LimitForThree()), 0u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_killAt = row.step;
      SetEventLogProbe(KillAtArmedStep);
      Append(path_, before + 1, LimitForThree());
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";

    std::vector<std::uint32_t> expected;
    for (std::uint32_t id = 1; id <= before; ++id) expected.push_back(id);
    if (row.written) expected.push_back(before + 1);
    Read read = ReadLog(path_);
    EXPECT_EQ(read.ids, expected) << "as the killed writer left the log";
    EXPECT_TRUE(read.skipped.empty());

    ASSERT_EQ(Append(path_, 100, LimitForThree()), 0u) << "the lock died with the writer";
    expected.push_back(100);
    read = ReadLog(path_);
    EXPECT_EQ(read.ids, expected) << "after the next writer";
    EXPECT_TRUE(read.skipped.empty());
  }
}

// A record larger than the limit into an empty log is written there: rotating the empty file would
// drop the previous generation for nothing.
TEST_F(EventLogFileTest, EmptyLogIsNotRotated) {
  for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(Append(path_, id, LimitForThree()), 0u);
  ASSERT_EQ(ReadIds(root_.EventLog(".1")).ids, (std::vector<std::uint32_t>{1, 2, 3}));
  std::remove(path_.c_str());
  WriteFile(path_, "");
  ASSERT_EQ(Append(path_, 5, Framed(5).size() / 2), 0u);
  EXPECT_EQ(ReadLog(path_).ids, (std::vector<std::uint32_t>{1, 2, 3, 5}));
}

// A torn record left in the current log by a dying writer: the next writer's record is read whole
// after it, and the reader says how much it passed over.
TEST_F(EventLogFileTest, RecordAfterATornOneIsRead) {
  ASSERT_EQ(Append(path_, 1, 1 << 20), 0u);
  const std::string torn = Framed(2).substr(0, 30);
  std::ofstream(path_, std::ios::binary | std::ios::app) << torn;
  ASSERT_EQ(Append(path_, 3, 1 << 20), 0u);
  const Read read = ReadLog(path_);
  EXPECT_EQ(read.ids, (std::vector<std::uint32_t>{1, 3}));
  ASSERT_EQ(read.skipped.size(), 1u);
  EXPECT_EQ(read.skipped[0].count, torn.size());
}

// Writer A holds the lock about to rotate a full log while writer B waits for it; B then writes
// into the log that is current after the rotation, never into the one moved away.
TEST_F(EventLogFileTest, WriterThatWaitedForTheLockWritesIntoTheCurrentLog) {
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(Append(path_, id, LimitForThree()), 0u);
  static std::mutex lock;
  static std::condition_variable changed;
  static bool aRotating = false, bWaiting = false;
  static thread_local char role = 0;
  aRotating = bWaiting = false;
  SetEventLogProbe([](EventLogStep step) {
    std::unique_lock<std::mutex> guard(lock);
    if (role == 'A' && step == EventLogStep::kRotating) {
      aRotating = true;
      changed.notify_all();
      changed.wait(guard, [] { return bWaiting; });
    } else if (role == 'B' && step == EventLogStep::kWaitingForLock) {
      changed.wait(guard, [] { return aRotating; });
      bWaiting = true;
      changed.notify_all();
    }
  });
  std::thread a([this] {
    role = 'A';
    EXPECT_EQ(Append(path_, 4, LimitForThree()), 0u);
  });
  std::thread b([this] {
    role = 'B';
    EXPECT_EQ(Append(path_, 5, LimitForThree()), 0u);
  });
  a.join();
  b.join();
  EXPECT_EQ(ReadIds(root_.EventLog(".1")).ids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(ReadIds(root_.EventLog()).ids, (std::vector<std::uint32_t>{4, 5}));
}

// A rotation killed between its renames leaves no current log: the records of the previous one
// are still read, and a missing log altogether is an empty one.
TEST_F(EventLogFileTest, MissingCurrentLogStillShowsThePreviousOne) {
  EXPECT_TRUE(ReadLog(path_).ids.empty());
  WriteFile(path_ + ".1", Framed(1) + Framed(2));
  EXPECT_EQ(ReadLog(path_).ids, (std::vector<std::uint32_t>{1, 2}));
  WriteFile(path_, Framed(3));
  EXPECT_EQ(ReadLog(path_).ids, (std::vector<std::uint32_t>{1, 2, 3})) << "older first";
}

}  // namespace
}  // namespace kv::eventlog
