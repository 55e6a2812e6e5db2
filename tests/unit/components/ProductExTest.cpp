// IProductEx::ReportResult: one line per code in the results file beside the log, one line in
// the log through CodeLog, and an exact code when the results file cannot be written.
#include <stdlib.h>

#include <fstream>
#include <regex>

#include "components/Utility/ResultsFile.h"
#include "components/Utility/UtilityErrors.h"
#include "platform/Win32.h"
#include "tests/unit/components/ComponentTestSupport.h"

namespace {

using kv::test::ComponentRef;

class ProductExTest : public kv::test::LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    // Utility loads "CodeLog.dll" by bare name; the test program lives apart from build/bin.
    std::filesystem::path moduleDir(KV_UTILITY_MODULE_DIR);
    ASSERT_TRUE(SetDllDirectoryW(moduleDir.wstring().c_str()));
  }
  IProductEx* NewProductEx() {
    return kv::test::CreateFrom<IProductEx>(KV_UTILITY_MODULE, ProductExInterfaceId);
  }
};

TEST_F(ProductExTest, RecordsEachCodeInTheResultsFileAndTheLog) {
  ComponentRef<IProductEx> product(NewProductEx());
  ASSERT_NE(product.get(), nullptr);
  EXPECT_EQ(product->ReportResult(0x10A06002), 0u);
  EXPECT_EQ(product->ReportResult(0x05B06110), 0u);

  std::vector<std::string> results = kv::test::ReadLines(FileIn(dir(), ".results"));
  ASSERT_EQ(results.size(), 2u);
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z (.*)$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(results[0], match, stamp)) << results[0];
  EXPECT_EQ(match[1], "code=0x10a06002 (278945794)");
  ASSERT_TRUE(std::regex_match(results[1], match, stamp)) << results[1];
  EXPECT_EQ(match[1], "code=0x5b06110 (95445264)");

  std::vector<std::string> log = kv::test::ReadLines(LogFile());
  ASSERT_EQ(log.size(), 2u);
  kv::test::ParsedLine first = kv::test::ParseLogLine(log[0]);
  EXPECT_EQ(first.tag, "a8000");
  EXPECT_EQ(first.message, "Utility->ReportResult: Code=0x10a06002, Ret=0x0");
  EXPECT_EQ(kv::test::ParseLogLine(log[1]).message,
            "Utility->ReportResult: Code=0x5b06110, Ret=0x0");
}

TEST_F(ProductExTest, UnwritableResultsFileGivesItsExactCode) {
  // KV_LOG_DIR names a regular file: no results file can be made there.
  std::filesystem::path plain = dir() / "plain";
  std::ofstream(plain) << "x";
  setenv("KV_LOG_DIR", plain.c_str(), 1);
  ComponentRef<IProductEx> product(NewProductEx());
  ASSERT_NE(product.get(), nullptr);
  ResultCode code = product->ReportResult(0x10A06002);
  EXPECT_EQ(ModuleOf(code), UtilityModuleId);
  EXPECT_EQ(FlagsOf(code), 0u);
  EXPECT_EQ(NumberOf(code), UtilityErrResultsFile);
  EXPECT_FALSE(std::filesystem::exists(FileIn(plain, ".results")));
}

// A results file at its cap moves to .1 whole and the code that found it full starts the new one.
TEST_F(ProductExTest, AFullResultsFileRotatesAndKeepsTheNewCode) {
  const std::filesystem::path results = FileIn(dir(), ".results");
  const std::string old(1 << 20, 'x');
  {
    std::ofstream file(results, std::ios::binary);
    file << old;
  }
  std::filesystem::permissions(
      results, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ComponentRef<IProductEx> product(NewProductEx());
  ASSERT_NE(product.get(), nullptr);
  EXPECT_EQ(product->ReportResult(0x10A06002), 0u);
  std::vector<std::string> lines = kv::test::ReadLines(results);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" code=0x10a06002 (278945794)"), std::string::npos) << lines[0];
  std::filesystem::path rotated = results;
  rotated += ".1";
  EXPECT_EQ(std::filesystem::file_size(rotated), old.size());
}

// The cap is a size the results file may reach, not pass; an empty file takes any line, so that
// a file that holds nothing is never full.
TEST_F(ProductExTest, TheResultsFileReachesItsCapAndAnEmptyOneTakesAnyLine) {
  using kv::utility::AppendOutcome;
  constexpr std::uint64_t kCap = 20;
  const struct {
    const char* what;
    std::size_t before, line;
    AppendOutcome outcome;
  } rows[] = {
      {"to the cap exactly", 10, 10, AppendOutcome::Written},
      {"one byte past the cap", 10, 11, AppendOutcome::Full},
      {"longer than the cap, into an empty file", 0, 30, AppendOutcome::Written},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::filesystem::path path = dir() / ("cap" + std::to_string(++n) + ".results");
    std::ofstream(path, std::ios::binary) << std::string(row.before, 'b');
    const std::string line(row.line, 'l');
    EXPECT_EQ(kv::utility::AppendToFile(path.wstring(), line.data(), line.size(), kCap),
              row.outcome);
    const std::uintmax_t size = row.before + (row.outcome == AppendOutcome::Written ? row.line : 0);
    EXPECT_EQ(std::filesystem::file_size(path), size);
  }
}

}  // namespace
