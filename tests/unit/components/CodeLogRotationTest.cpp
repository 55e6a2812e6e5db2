// Size-based rotation: the log becomes .log.1, older files move up to .log.3, the oldest goes.
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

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

// The cap is a size the log may reach, not pass: a line that brings it exactly to the cap stays
// in it and the next starts a new file; a line longer than the cap goes whole into an empty one.
TEST_F(CodeLogRotationTest, TheLogReachesItsCapAndAnEmptyLogTakesAnyLine) {
  constexpr std::uint64_t kCap = 20;
  const struct {
    const char* what;
    std::vector<std::string> lines;  // written in order, "\n" added
    std::vector<std::string> rotated, current;
  } rows[] = {
      {"to the cap exactly", {"123456789", "abcdefghi"}, {}, {"123456789", "abcdefghi"}},
      {"one byte past the cap", {"123456789", "abcdefghij"}, {"123456789"}, {"abcdefghij"}},
      {"longer than the cap", {std::string(30, 'l'), "x"}, {std::string(30, 'l')}, {"x"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::filesystem::path path = dir() / ("cap" + std::to_string(++n) + ".log");
    kv::codelog::LogSink sink({path.wstring(), kCap});
    for (const std::string& line : row.lines) sink.Append((line + "\n").data(), line.size() + 1);
    EXPECT_EQ(kv::test::ReadLines(path), row.current);
    const std::filesystem::path rotated = path.string() + ".1";
    EXPECT_EQ(std::filesystem::exists(rotated) ? kv::test::ReadLines(rotated)
                                               : std::vector<std::string>{},
              row.rotated);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".2")) << "an empty log was rotated";
  }
}

}  // namespace
