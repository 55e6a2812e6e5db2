// The executable-path helpers: cutting the file name, appending one separator.
#include <gtest/gtest.h>

#include <string>

#include "agent/ModulePath.h"
#include "platform/Win32.h"

namespace {

// Runs two helpers that edit a path in place in a 260-character buffer and compares the results
// with tables. StripFileName keeps the last separator and drops what follows, while
// AppendBackslash adds a separator only where none ends the path and returns a code. Both take
// either slash as a separator.
TEST(StripFileName, CutsAfterTheLastSeparator) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {{L"C:\\dir\\name.exe", L"C:\\dir\\"},
               {L"C:/dir/name.exe", L"C:/dir/"},
               {L"/opt/kv/bin/KvAgent", L"/opt/kv/bin/"},
               {L"C:\\a/b\\c", L"C:\\a/b\\"},
               {L"name.exe", L""},
               {L"", L""},
               {L"dir\\", L"dir\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::wstring(c.in).size());
    wchar_t path[260];
    wcsncpy_s(path, 260, c.in, _TRUNCATE);
    StripFileName(path);
    EXPECT_STREQ(path, c.out);
  }
}

// The long rows test the limit: 258 characters leave room for a separator and the terminator, but
// 259 fill the buffer. That path must stay unchanged and give a nonzero code.
TEST(AppendBackslash, EndsThePathWithOneSeparator) {
  struct Case {
    std::wstring in;
    std::wstring out;
    ResultCode code;
  } cases[] = {{L"C:\\dir", L"C:\\dir\\", 0},
               {L"C:\\dir\\", L"C:\\dir\\", 0},
               {L"/opt/kv/", L"/opt/kv/", 0},
               {L"", L"\\", 0},
               {std::wstring(258, L'a'), std::wstring(258, L'a') + L"\\", 0},
               {std::wstring(259, L'a'), std::wstring(259, L'a'), 0x1840600D},
               {std::wstring(258, L'a') + L"/", std::wstring(258, L'a') + L"/", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.size());
    wchar_t path[260];
    wcsncpy_s(path, 260, c.in.c_str(), _TRUNCATE);
    ResultCode code = AppendBackslash(path);
    EXPECT_EQ(std::wstring(path), c.out);
    // The line field is that of the statement that made the code.
    EXPECT_EQ(code & 0xFFFFF, c.code & 0xFFFFF);
    // The mask above drops the upper bits, so this makes sure that the whole code is zero exactly
    // when success is expected.
    EXPECT_EQ(code == 0, c.code == 0);
  }
}

// An empty path has no last character: a separator just before the buffer is not taken for it.
TEST(AppendBackslash, AnEmptyPathIsNotReadBeforeItsStart) {
  wchar_t buffer[1 + 260] = {L'\\'};
  wchar_t* path = buffer + 1;
  EXPECT_EQ(AppendBackslash(path), 0u);
  EXPECT_STREQ(path, L"\\");
}

}  // namespace
