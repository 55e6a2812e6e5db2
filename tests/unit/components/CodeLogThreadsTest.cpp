// Lines written by many threads at once arrive whole, one per call, none lost or mixed.
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "platform/Win32.h"
#include "tests/unit/components/ComponentTestSupport.h"

namespace {

using kv::test::ComponentRef;

class CodeLogThreadsTest : public kv::test::LogDirTest {};

TEST_F(CodeLogThreadsTest, LinesFromThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 500;
  const std::wstring payload(300, L'p');
  // Half the threads share the agent-style cached logger, half take loggers of their own:
  // loggers of one file share its lock.
  ComponentRef<ILog> shared(kv::test::NewLogger());
  ASSERT_NE(shared.get(), nullptr);
  std::vector<std::thread> threads;
  std::vector<unsigned long> threadIds(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      threadIds[t] = GetCurrentThreadId();
      ComponentRef<ILog> own(t % 2 == 0 ? nullptr : kv::test::NewLogger());
      ILog* log = own.get() != nullptr ? own.get() : shared.get();
      for (int i = 0; i < kLinesPerThread; ++i) {
        log->Write(1, 0x6000, L"thread=%d seq=%d %s\n", t, i, payload.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::regex shape("thread=(\\d+) seq=(\\d+) p{300}");
  std::map<int, int> next;
  std::vector<std::string> lines = kv::test::ReadLines(LogFile());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  for (const std::string& line : lines) {
    kv::test::ParsedLine parsed = kv::test::ParseLogLine(line);
    std::smatch match;
    ASSERT_TRUE(parsed.ok && std::regex_match(parsed.message, match, shape)) << line;
    int thread = std::stoi(match[1]);
    // Each thread's own id in the prefix, never another's.
    EXPECT_EQ(parsed.tid, threadIds[thread]) << line;
    EXPECT_EQ(std::stoi(match[2]), next[thread]++) << "thread " << thread;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread) << "thread " << t;
}

}  // namespace
