// Loading the real modules by path, a log directory per test, and reading the log back.
#include "tests/unit/components/ComponentTestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "platform/Win32.h"

namespace kv::test {

// Loads modules and finds their factory function, points the log at a private directory for each
// test, and turns the files written there back into lines and fields. A test runs SetUp first,
// makes its objects, then passes a path to ReadLines and each line to ParseLogLine. Failures here
// are recorded without stopping the test, so callers still get a null pointer, an empty path or a
// partial result and must check it.
KvCreateObjectFn ModuleFactory(const char* modulePath) {
  HMODULE module = LoadLibraryA(modulePath);
  EXPECT_NE(module, nullptr) << modulePath << " error " << GetLastError();
  if (module == nullptr) return nullptr;
  FARPROC address = GetProcAddress(module, KvCreateObjectName);
  EXPECT_NE(address, nullptr) << modulePath;
  return reinterpret_cast<KvCreateObjectFn>(reinterpret_cast<void*>(address));
}

std::filesystem::path MakeTempDir() {
  // mkdtemp overwrites the six X's in place, so it needs this writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kvcomp-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

void LogDirTest::SetUp() {
  dir_ = MakeTempDir();
  setenv("KV_LOG_DIR", dir_.c_str(), 1);
  // Clears a limit inherited from the environment; a test that wants rotation sets its own after
  // SetUp.
  unsetenv("KV_LOG_MAX_BYTES");
}

void LogDirTest::TearDown() {
  unsetenv("KV_LOG_DIR");
  unsetenv("KV_LOG_MAX_BYTES");
  // With an error code passed in, a failed removal does not throw out of TearDown.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::filesystem::path LogDirTest::FileIn(const std::filesystem::path& dir,
                                         const char* suffix) const {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return dir / (self.stem().string() + suffix);
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // "a\nb\n" gives "a" and "b" with no empty third line, because the loop stops once start
    // reaches the end; an empty or unopened file gives no lines.
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << file << ": last line has no line feed";
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

ParsedLine ParseLogLine(const std::string& line) {
  static const std::regex shape(
      R"(^\d{4}-(0[1-9]|1[0-2])-([0-2]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3} )"
      R"(\[(\d+):(\d+)\] L(\d+) ([0-9a-f]{4,}) ([^\n]*)$)");
  std::smatch match;
  ParsedLine parsed;
  // The whole line must match, otherwise ok stays false and the fields keep their defaults. Groups
  // 1 to 3 are month, day and hour, so the pid is group 4.
  if (!std::regex_match(line, match, shape)) return parsed;
  parsed.ok = true;
  parsed.pid = std::stoul(match[4]);
  parsed.tid = std::stoul(match[5]);
  parsed.level = std::stoul(match[6]);
  parsed.tag = match[7];
  parsed.message = match[8];
  return parsed;
}

}  // namespace kv::test
