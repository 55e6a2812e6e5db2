// Size-based rotation: the log becomes .log.1, older files move up to .log.3, the oldest goes.
#include <stdlib.h>

#include <regex>

#include "components/CodeLog/LogSink.h"
#include "tests/unit/components/ComponentTestSupport.h"

namespace {

using kv::test::ComponentRef;

class CodeLogRotationTest : public kv::test::LogDirTest {};

TEST_F(CodeLogRotationTest, KeepsThreeRotatedFilesUnderTheLimitWithNoLineLost) {
  constexpr int kLines = 400;
  constexpr std::uintmax_t kLimit = 4096;
  setenv("KV_LOG_MAX_BYTES", "4096", 1);
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  for (int i = 0; i < kLines; ++i) {
    log->Write(1, 0x6000, L"seq=%04d %s\n", i, L"rotation test line with some text in it");
  }

  const std::filesystem::path current = LogFile();
  const std::filesystem::path files[] = {current.string() + ".3", current.string() + ".2",
                                         current.string() + ".1", current};
  EXPECT_FALSE(std::filesystem::exists(current.string() + ".4"));
  const std::regex shape("seq=(\\d{4}) rotation test line with some text in it");
  int expected = -1;
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_LE(std::filesystem::file_size(file), kLimit);
    // Together, oldest first, the files hold the newest lines in order without a gap.
    for (const std::string& line : kv::test::ReadLines(file)) {
      std::smatch match;
      std::string message = kv::test::ParseLogLine(line).message;
      ASSERT_TRUE(std::regex_match(message, match, shape)) << line;
      int seq = std::stoi(match[1]);
      if (expected >= 0) {
        EXPECT_EQ(seq, expected);
      }
      expected = seq + 1;
    }
  }
  EXPECT_EQ(expected, kLines);
}

// A second process (or the other logger's rotation) that moves the log away is noticed: a line
// written once the sink's look interval has passed goes to the new file under the log's name, not
// into the moved one; a line within the interval still goes to the open file. The sink is given
// the times, so nothing here waits.
TEST_F(CodeLogRotationTest, FollowsTheNameWhenTheFileIsMovedAway) {
  kv::codelog::LogSink sink({LogFile().wstring(), kv::codelog::kDefaultMaxLogBytes});
  const auto start = std::chrono::steady_clock::now();
  const std::string before = "before\n", soon = "soon after\n", after = "after\n";
  sink.Append(before.data(), before.size(), start);
  std::filesystem::rename(LogFile(), LogFile().string() + ".moved");
  sink.Append(soon.data(), soon.size(), start + kv::codelog::kNameLookInterval / 2);
  sink.Append(after.data(), after.size(), start + 2 * kv::codelog::kNameLookInterval);

  EXPECT_EQ(kv::test::ReadLines(LogFile().string() + ".moved"),
            (std::vector<std::string>{"before", "soon after"}));
  EXPECT_EQ(kv::test::ReadLines(LogFile()), std::vector<std::string>{"after"});
}

}  // namespace
