// RegisterEventSourceW / ReportEventW / DeregisterEventSource over a private service-manager
// root: what a record holds, how a missing message shows, the calls' error codes, and records of
// many threads at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Win32.h"
#include "platform/eventlog/EventLogFraming.h"
#include "platform/eventlog/EventRecord.h"
#include "platform/eventlog/EventSourceRegistry.h"
#include "tests/unit/eventlog/EventLogTestSupport.h"

namespace kv::eventlog {
namespace {

// Every record of the file; a torn one fails the test.
std::vector<EventRecord> Records(const std::string& log) {
  // The lines are string_views, which own no text, while callers pass a temporary log. They are
  // decoded within this call, and only the records leave it.
  std::vector<std::string_view> lines;
  std::vector<SkippedBytes> skipped;
  SplitEventLog(log, &lines, &skipped);
  // The checks are EXPECT because gtest's fatal assertions need a function that returns void. A
  // line that fails to decode still adds a record, so the size of the result stays the number of
  // lines found.
  EXPECT_TRUE(skipped.empty()) << skipped.size() << " stretches are no whole record";
  std::vector<EventRecord> records;
  for (std::string_view line : lines) {
    EventRecord record;
    EXPECT_TRUE(DecodeEventRecord(line, &record)) << line;
    records.push_back(record);
  }
  return records;
}

// The descriptors this process has open.
std::size_t OpenDescriptors() {
  // The count includes the entries "." and ".." and the descriptor opendir itself holds. That
  // surplus is the same at each call, so two counts can be compared even though neither is the
  // exact number.
  std::size_t count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
  }
  return count;
}

class ReportEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The constructor of root_ has already pointed KV_SCM_ROOT at the private directory when gtest
    // calls SetUp, so this registration lands there. The test program is its own message file,
    // which is how ids 100 to 108 get their texts.
    ASSERT_TRUE(
        RegisterEventMessageFile(L"KvAgent", testing::Wide(testing::OwnExecutable()).c_str()));
    source_ = RegisterEventSourceW(nullptr, L"KvAgent");
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override {
    // TearDown runs before root_ is destroyed, so the source is closed while its directory still
    // exists. gtest also calls it after a failed SetUp, when source_ may still be null.
    if (source_ != nullptr) DeregisterEventSource(source_);
  }
  // A null insertion reports an event with no strings: the count is 0 and the array pointer null,
  // which suits messages without a marker such as 103. Any other value goes in as the single
  // string for %1. Category, user and raw data stay empty.
  BOOL Report(HANDLE source, WORD type, DWORD id, const wchar_t* insertion) {
    LPCWSTR strings[] = {insertion};
    return ReportEventW(source, type, 0, id, nullptr, insertion != nullptr ? 1 : 0, 0,
                        insertion != nullptr ? strings : nullptr, nullptr);
  }
  testing::TemporaryRoot root_;
  HANDLE source_ = nullptr;
};

TEST_F(ReportEventTest, RecordHoldsTheRenderedMessage) {
  ASSERT_TRUE(Report(source_, EVENTLOG_INFORMATION_TYPE, 100, L"KvAgent"));
  ASSERT_TRUE(Report(source_, EVENTLOG_ERROR_TYPE, 103, nullptr));
  ASSERT_TRUE(Report(source_, EVENTLOG_ERROR_TYPE, 107, L"0x1c706110"));
  const std::vector<EventRecord> records = Records(root_.EventLog());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].source, "KvAgent");
  EXPECT_EQ(records[0].type, 4u);
  EXPECT_EQ(records[0].id, 100u);
  EXPECT_EQ(records[0].strings, StringList{PlatformString("KvAgent")});
  EXPECT_EQ(records[0].text, "The KvAgent service was installed.\r\n");
  // The length of a UTC time with milliseconds, as in 2024-05-01T12:34:56.789Z: 10 for the date, 1
  // for the T, 12 for the time of day and 1 for the Z.
  EXPECT_EQ(records[0].time.size(), 24u);
  EXPECT_EQ(records[0].time.back(), 'Z');
  EXPECT_EQ(records[1].type, 1u);
  EXPECT_TRUE(records[1].strings.empty());
  EXPECT_EQ(records[1].text, "The control handler could not be installed.\r\n");
  EXPECT_EQ(records[2].text, "Debug: 0x1c706110\r\n");
}

TEST_F(ReportEventTest, MissingMessageIsRecordedWithTheReason) {
  const std::string text = root_.path() + "/notes.txt";
  FILE* file = fopen(text.c_str(), "w");
  fputs("not an executable\n", file);
  fclose(file);
  ASSERT_TRUE(RegisterEventMessageFile(L"Foreign", testing::Wide(text).c_str()));
  ASSERT_TRUE(RegisterEventMessageFile(L"Gone", L"/nonexistent/KvAgent"));
  // Each row fails at another step of the lookup: the table has no id 109 (317), the source has no
  // registration (2), the registered file is not an executable (11), or it does not exist (2). The
  // report itself must succeed each time, with the code and the insertion string kept in the text.
  const struct {
    const wchar_t* source;
    DWORD id;
    const char* text;
  } cases[] = {
      {L"KvAgent", 109,
       "The description for event id 109 from source KvAgent cannot be found (error 317). "
       "Insertion strings: \"x\"\r\n"},
      {L"Unregistered", 100,
       "The description for event id 100 from source Unregistered cannot be found (error 2). "
       "Insertion strings: \"x\"\r\n"},
      {L"Foreign", 100,
       "The description for event id 100 from source Foreign cannot be found (error 11). "
       "Insertion strings: \"x\"\r\n"},
      {L"Gone", 100,
       "The description for event id 100 from source Gone cannot be found (error 2). "
       "Insertion strings: \"x\"\r\n"},
  };
  for (const auto& c : cases) {
    // A source without a registration still gets a handle; the lack of one shows only in the text
    // of its records.
    HANDLE source = RegisterEventSourceW(nullptr, c.source);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(Report(source, EVENTLOG_INFORMATION_TYPE, c.id, L"x"));
    EXPECT_TRUE(DeregisterEventSource(source));
  }
  const std::vector<EventRecord> records = Records(root_.EventLog());
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(records[i].text.c_str(), cases[i].text);
  }
}

// Each registration is the one in force, whatever stood there before: the same one again (left
// as it is), a path as long but another, a longer or a shorter one, or a name that is no file.
TEST_F(ReportEventTest, ARegistrationAgainReplacesTheOneBefore) {
  const std::wstring own = testing::Wide(testing::OwnExecutable());
  std::wstring other = own;
  // Changing only the last character keeps the length, so a comparison of sizes alone would take
  // this path for the one already registered.
  other.back() = other.back() == L'x' ? L'y' : L'x';
  const std::string installed = "The KvAgent service was installed.\r\n";
  const std::string missing =
      "The description for event id 100 from source Again cannot be found (error 2). "
      "Insertion strings: \"KvAgent\"\r\n";
  // The own path comes back after each bad one, which shows that a failed lookup leaves nothing
  // behind. Steps 1 and 6 repeat the step before them and are the ones that must leave the
  // registration alone.
  const struct {
    std::wstring file;
    const std::string* text;
  } steps[] = {{own, &installed}, {own, &installed},           {other, &missing},
               {own, &installed}, {own + L"x", &missing},      {own, &installed},
               {own, &installed}, {L"/nonexistent", &missing}, {own, &installed}};
  const std::string registration = root_.path() + "/eventsources/Again";
  // Taken with the fixture's source already open, so the count after the loop must match exactly;
  // a descriptor left open by any of the nine rounds would raise it.
  const std::size_t descriptors = OpenDescriptors();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    struct stat before {};
    const bool existed = stat(registration.c_str(), &before) == 0;
    ASSERT_TRUE(RegisterEventMessageFile(L"Again", steps[i].file.c_str()));
    struct stat after {};
    ASSERT_EQ(stat(registration.c_str(), &after), 0);
    // A registration written to a new file and moved into place would have another inode number,
    // so an equal one shows that the old file stayed.
    if (i > 0 && steps[i].file == steps[i - 1].file)
      EXPECT_TRUE(existed && after.st_ino == before.st_ino) << "rewritten, though the same";
    HANDLE source = RegisterEventSourceW(nullptr, L"Again");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(Report(source, EVENTLOG_INFORMATION_TYPE, 100, L"KvAgent"));
    EXPECT_TRUE(DeregisterEventSource(source));
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  const std::vector<EventRecord> records = Records(root_.EventLog());
  ASSERT_EQ(records.size(), std::size(steps));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(records[i].text.c_str(), steps[i].text->c_str());
  }
}

TEST_F(ReportEventTest, CallsFailWithWindowsCodes) {
  // Gives the rows below a handle value that was valid once. The rows that register a source are
  // all expected to fail, so none of them should be handed this value again.
  HANDLE stale = RegisterEventSourceW(nullptr, L"KvAgent");
  ASSERT_TRUE(DeregisterEventSource(stale));
  LPCWSTR nullString[] = {nullptr};
  const struct {
    const char* what;
    // The calls sit in lambdas so that each runs inside the loop, after the last error is cleared.
    // Those that return a handle are turned into TRUE or FALSE, which lets one loop check them
    // all.
    std::function<BOOL()> call;
    DWORD error;
  } cases[] = {
      {"report on a closed handle", [&] { return Report(stale, 4, 100, L"x"); },
       ERROR_INVALID_HANDLE},
      {"report on no handle", [&] { return Report(nullptr, 4, 100, L"x"); }, ERROR_INVALID_HANDLE},
      {"deregister twice", [&] { return DeregisterEventSource(stale); }, ERROR_INVALID_HANDLE},
      {"unknown event type", [&] { return Report(source_, 3, 100, L"x"); },
       ERROR_INVALID_PARAMETER},
      {"strings counted, none given",
       [&] { return ReportEventW(source_, 4, 0, 100, nullptr, 1, 0, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"null insertion string",
       [&] { return ReportEventW(source_, 4, 0, 100, nullptr, 1, 0, nullString, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"data counted, none given",
       [&] { return ReportEventW(source_, 4, 0, 100, nullptr, 0, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"source on another machine",
       [&] { return RegisterEventSourceW(L"\\\\far", L"KvAgent") != nullptr ? TRUE : FALSE; },
       ERROR_NOT_SUPPORTED},
      {"no source name",
       [&] { return RegisterEventSourceW(nullptr, nullptr) != nullptr ? TRUE : FALSE; },
       ERROR_INVALID_PARAMETER},
      {"empty source name",
       [&] { return RegisterEventSourceW(nullptr, L"") != nullptr ? TRUE : FALSE; },
       ERROR_INVALID_PARAMETER},
      {"register a source named ..", [&] { return RegisterEventMessageFile(L"..", L"/bin/sh"); },
       ERROR_INVALID_NAME},
      {"register a source with a slash",
       [&] { return RegisterEventMessageFile(L"a/b", L"/bin/sh"); }, ERROR_INVALID_NAME},
      {"register without a message file", [&] { return RegisterEventMessageFile(L"KvAgent", L""); },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a call that fails but sets no code could pass on the code left by the row
    // before, as several rows in succession expect the same one.
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A rejected report must not leave a record behind. EventLog gives an empty string for a missing
  // file as well, so the log need not exist.
  EXPECT_EQ(root_.EventLog(), "");
}

// Stands outside the fixture, whose SetUp needs a root that works.
TEST(EventLogRoot, UnusableRootFailsRegistration) {
  testing::TemporaryRoot root;
  const std::string file = root.path() + "/plain-file";
  fclose(fopen(file.c_str(), "w"));
  // The root now lies beneath a regular file, so no directory can be made there. The destructor of
  // TemporaryRoot deletes by its own stored path and puts the earlier value back, so changing the
  // variable here does not disturb the cleanup.
  setenv("KV_SCM_ROOT", (file + "/root").c_str(), 1);
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceW(nullptr, L"KvAgent"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(RegisterEventMessageFile(L"KvAgent", L"/bin/sh"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

// Many threads report long events at once: every line stays whole and each thread's events keep
// their order.
TEST_F(ReportEventTest, ConcurrentRecordsNeverInterleave) {
  constexpr int kThreads = 8, kEvents = 100;
  // Each event holds its 5000 letters twice, in the string and in the text, so 800 events come to
  // about 8 MB, well below these 64 MiB. The variable is set before the threads start and restored
  // after they are joined, because changing the environment while other threads read it is a data
  // race.
  testing::ScopedEnvironment limit("KV_EVENT_LOG_MAX_BYTES",
                                   std::to_string(64 << 20));  // all of them kept
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEvents; ++i) {
        // Thread 3 sends "3:17:" and then 5000 times the letter d for its event 17. The numbers
        // identify the record, and the letter, different for each thread, exposes bytes mixed in
        // from another one.
        const std::wstring insertion = std::to_wstring(t) + L":" + std::to_wstring(i) + L":" +
                                       std::wstring(5000, static_cast<wchar_t>(L'a' + t));
        EXPECT_TRUE(Report(source_, EVENTLOG_INFORMATION_TYPE, 107, insertion.c_str()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<EventRecord> records = Records(root_.EventLog());
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEvents));
  // Holds the event number expected next from each thread, starting at 0 because the map creates
  // missing entries as zero. Records of different threads may alternate freely; only the order
  // within a thread is fixed.
  std::map<int, int> next;
  for (const EventRecord& record : records) {
    ASSERT_EQ(record.strings.size(), 1u);
    const std::string s = record.strings[0].c_str();
    // stoi stops at the first character that is no digit, so "3:17:ddd" gives 3 here, and the rest
    // after the first colon gives 17.
    const int t = std::stoi(s);
    const int i = std::stoi(s.substr(s.find(':') + 1));
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(record.text.c_str(), "Debug: " + s + "\r\n");
    EXPECT_EQ(s.substr(s.size() - 5000), std::string(5000, static_cast<char>('a' + t)));
  }
}

// At its size limit the log starts anew and keeps one previous generation, as the Windows log
// overwrites its oldest records: the newest records are always there, in order and whole, even
// while several threads rotate it.
TEST_F(ReportEventTest, RotatesAtItsLimitKeepingTheNewestRecords) {
  constexpr std::size_t kLimit = 4096;
  // A record here takes roughly 60 bytes, so even one thread's 300 events make some 18,000 bytes
  // and force several rotations.
  testing::ScopedEnvironment limit("KV_EVENT_LOG_MAX_BYTES", std::to_string(kLimit));
  struct Case {
    const char* name;
    int threads;
  } cases[] = {{"one thread", 1}, {"four threads", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kEvents = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEvents; ++i) {
          const std::wstring insertion = std::to_wstring(t) + L":" + std::to_wstring(i);
          EXPECT_TRUE(Report(source_, EVENTLOG_ERROR_TYPE, 107, insertion.c_str()));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    const std::string previous = root_.EventLog(".1"), current = root_.EventLog();
    EXPECT_LE(previous.size(), kLimit);
    EXPECT_LE(current.size(), kLimit);
    // A log closed because the next record would not fit is already nearly full, so even a single
    // record in the current one takes the sum over 4096.
    EXPECT_GT(previous.size() + current.size(), kLimit) << "the previous generation is kept";
    // A thread's first kept record may have any number, since earlier ones were rotated away.
    // Presence in the map is tested rather than the value, because 0 is a real event number.
    std::map<int, int> last;
    // The older generation goes first, so the records come out in the order they were written,
    // also across the boundary between the two files.
    const std::vector<EventRecord> records = Records(previous + current);
    ASSERT_FALSE(records.empty());
    for (const EventRecord& record : records) {
      ASSERT_EQ(record.strings.size(), 1u);
      const std::string s = record.strings[0].c_str();
      const int t = std::stoi(s);
      const int i = std::stoi(s.substr(s.find(':') + 1));
      // What is kept is the newest part of the order the records were written in, so each
      // thread's records follow one another without a gap.
      if (last.count(t) != 0) {
        EXPECT_EQ(i, last[t] + 1) << "thread " << t;
      }
      last[t] = i;
    }
    // The newest record is the last one a thread wrote (a thread done early may have none left).
    const std::string newest = records.back().strings[0].c_str();
    // Only the event number is compared, "299" out of "2:299", since any of the four threads may
    // be the last to write.
    EXPECT_EQ(newest.substr(newest.find(':') + 1), std::to_string(kEvents - 1));
    // Both generations go, so that the next case starts with an empty log. Records left from this
    // one would end at 299 for thread 0, and its new ones starting at 0 would look like a gap.
    std::remove((root_.path() + "/eventlog").c_str());
    std::remove((root_.path() + "/eventlog.1").c_str());
  }
}

}  // namespace
}  // namespace kv::eventlog
