// WritePrivateProfileStringW edits one key or section of a profile file and keeps every other
// byte; GetPrivateProfileStringW reads it back with the Windows buffer contract.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "platform/Win32.h"
#include "tests/unit/platform/ProfileTestSupport.h"

namespace {

using kv::test::ReadBytes;
using kv::test::TempDirectory;
using kv::test::Wide;
using kv::test::WriteBytes;

// Runs the profile writer and reader on files given byte by byte, and compares the whole file
// after an edit, not just the changed value. Tables drive much of it: edit rows hold a file before
// and after, planted rows put something other than an acceptable file under the profile's name,
// and read rows pair a buffer size with the exact characters and count expected. Temporary
// directories keep the files apart. The last test also changes an environment variable and the
// current directory, which belong to the whole process, and puts both back before it looks at the
// files.
const char kSettings[] =
    "; KvAgent settings\r\n"
    "[General]\r\n"
    "Name = Velmora\r\n"
    "# kept as written\r\n"
    "Level=3\r\n"
    "\r\n"
    "[Install]\r\n"
    "Service=1\r\n"
    "\r\n"
    "[Other]\r\n"
    "x=y\r\n";

struct EditCase {
  const char* name;
  std::optional<std::string> before;  // no file when empty
  const wchar_t* section;
  // Null deletes the whole section.
  const wchar_t* key;
  // Null deletes the key, or goes with a null key when the section is deleted.
  const wchar_t* value;
  std::string after;
};

// A new key goes after the section's last key, ahead of the blank line that follows: Mode=fast
// lands directly below Level=3. In a section without keys it goes right under the header, before
// any comment. Replacing changes only the value, so the blanks around "service  =  " stay, but
// those after the old value go. A last line without an ending stays that way when a key is added:
// "[A]\nx=1" becomes "[A]\nx=1\nk=v". Deleting a section takes its trailing blank line too.
const EditCase kEditCases[] = {
    {"new file is CRLF", std::nullopt, L"Install", L"Service", L"95445264",
     "[Install]\r\nService=95445264\r\n"},
    {"replace keeps everything else", kSettings, L"Install", L"Service", L"95445264",
     "; KvAgent settings\r\n[General]\r\nName = Velmora\r\n# kept as written\r\nLevel=3\r\n\r\n"
     "[Install]\r\nService=95445264\r\n\r\n[Other]\r\nx=y\r\n"},
    {"names match without case or blanks", "[ install ]\r\n  service  =  old value  \r\n",
     L"Install", L"Service", L"new", "[ install ]\r\n  service  =  new\r\n"},
    {"value containing '='", "[A]\r\nPath=a=b\r\n", L"A", L"Path", L"c=d", "[A]\r\nPath=c=d\r\n"},
    {"add after the section's last key", kSettings, L"General", L"Mode", L"fast",
     "; KvAgent settings\r\n[General]\r\nName = Velmora\r\n# kept as written\r\nLevel=3\r\n"
     "Mode=fast\r\n\r\n[Install]\r\nService=1\r\n\r\n[Other]\r\nx=y\r\n"},
    {"add to a section without keys", "[Empty]\r\n; note\r\n[Next]\r\nk=1\r\n", L"empty", L"a",
     L"1", "[Empty]\r\na=1\r\n; note\r\n[Next]\r\nk=1\r\n"},
    {"add a missing section at the end", kSettings, L"Marker", L"Service", L"5",
     std::string(kSettings) + "[Marker]\r\nService=5\r\n"},
    {"missing section after a last line without ending", "[A]\r\nx=1", L"B", L"k", L"v",
     "[A]\r\nx=1\r\n[B]\r\nk=v\r\n"},
    {"add after a last key without ending", "[A]\nx=1", L"A", L"k", L"v", "[A]\nx=1\nk=v"},
    {"delete a key", kSettings, L"General", L"level", nullptr,
     "; KvAgent settings\r\n[General]\r\nName = Velmora\r\n# kept as written\r\n\r\n"
     "[Install]\r\nService=1\r\n\r\n[Other]\r\nx=y\r\n"},
    {"delete a section", kSettings, L"INSTALL", nullptr, nullptr,
     "; KvAgent settings\r\n[General]\r\nName = Velmora\r\n# kept as written\r\nLevel=3\r\n\r\n"
     "[Other]\r\nx=y\r\n"},
    {"delete a missing key changes nothing", kSettings, L"Install", L"Nothing", nullptr, kSettings},
    {"LF is kept", "# lf\n[Install]\nService=1\n\n[B]\n", L"Install", L"Extra", L"2",
     "# lf\n[Install]\nService=1\nExtra=2\n\n[B]\n"},
    {"LF is kept for a new section", "[A]\nx=1\n", L"Install", L"Service", L"7",
     "[A]\nx=1\n[Install]\nService=7\n"},
    {"byte-order mark is kept", "\xEF\xBB\xBF[Install]\r\nService=1\r\n", L"install", L"Service",
     L"2", "\xEF\xBB\xBF[Install]\r\nService=2\r\n"},
    {"UTF-8 names and values", "[R\xC3\xA9glages]\r\nCL\xC3\x89=0\r\n", L"r\u00e9glages",
     L"cl\u00e9", L"\u20ac5",
     "[R\xC3\xA9glages]\r\nCL\xC3\x89=\xE2\x82\xAC"
     "5\r\n"},
    {"first of two equal sections", "[A]\r\nk=1\r\n[a]\r\nk=2\r\n", L"A", L"k", L"3",
     "[A]\r\nk=3\r\n[a]\r\nk=2\r\n"},
    // A CR alone ends a line, as Windows reads the file; new lines then end with CR too.
    {"CR-only lines: replace", "[A]\rx=1\r[B]\ry=2\r", L"B", L"y", L"5", "[A]\rx=1\r[B]\ry=5\r"},
    {"CR-only lines: add a key", "[A]\rx=1\r[B]\r", L"A", L"k", L"v", "[A]\rx=1\rk=v\r[B]\r"},
    {"CR-only lines: add a section", "[A]\rx=1\r", L"B", L"k", L"v", "[A]\rx=1\r[B]\rk=v\r"},
    {"CR-only lines: delete a section", "[A]\rx=1\r[B]\ry=2\r", L"A", nullptr, nullptr,
     "[B]\ry=2\r"},
};

// Each row starts in its own directory, so no earlier edit can affect it.
TEST(PrivateProfileTest, EditsOneKeyAndKeepsEveryOtherByte) {
  for (const EditCase& row : kEditCases) {
    SCOPED_TRACE(row.name);
    TempDirectory dir;
    const std::string path = dir.path() + "/KvConfig.ini";
    // Without a value the file stays absent and the writer has to create it.
    if (row.before) WriteBytes(path, *row.before);
    SetLastError(0);
    EXPECT_TRUE(WritePrivateProfileStringW(row.section, row.key, row.value, Wide(path).c_str()));
    EXPECT_EQ(ReadBytes(path), row.after);
  }
}

// As on Windows: deleting a key or a section of a missing file leaves an empty file.
TEST(PrivateProfileTest, DeletingFromAMissingFileCreatesItEmpty) {
  struct Case {
    const char* what;
    const wchar_t* key;
  } cases[] = {{"a key", L"Service"}, {"a section", nullptr}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    TempDirectory dir;
    const std::string path = dir.path() + "/KvConfig.ini";
    EXPECT_TRUE(WritePrivateProfileStringW(L"Install", row.key, nullptr, Wide(path).c_str()));
    // The count tells an empty file from no file at all, and shows that nothing else was left in
    // the directory.
    ASSERT_EQ(dir.Entries().size(), 1u);
    EXPECT_EQ(ReadBytes(path), "");
  }
}

// A write puts a new file in place of the old one, so the mode has to be carried over. Without
// that, a profile restricted to its owner could come back readable by others.
TEST(PrivateProfileTest, KeepsTheFileMode) {
  TempDirectory dir;
  const std::string path = dir.path() + "/KvConfig.ini";
  WriteBytes(path, kSettings);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(WritePrivateProfileStringW(L"Install", L"Service", L"9", Wide(path).c_str()));
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// A name planted where the profile should be is refused with its own error, at once, and what
// it leads to is left as it was; a regular file beside it still takes the write by rename.
enum class Planted { Link, Fifo, LinkToZero, Directory, Oversized };

struct PlantedCase {
  const char* name;
  Planted planted;
  // Expected from the write and from the read alike.
  DWORD error;
};

// The first row's link leads to a perfectly good profile and is refused all the same: being a link
// is enough.
constexpr PlantedCase kPlantedCases[] = {
    {"symbolic link to a file", Planted::Link, ERROR_CANT_ACCESS_FILE},
    {"FIFO nobody writes", Planted::Fifo, ERROR_BAD_FILE_TYPE},
    {"symbolic link to /dev/zero", Planted::LinkToZero, ERROR_CANT_ACCESS_FILE},
    {"directory", Planted::Directory, ERROR_ACCESS_DENIED},
    {"file over 1 MiB", Planted::Oversized, ERROR_FILE_TOO_LARGE},
};

// The ASSERTs return only from this helper, so the caller goes on after a failure; its lstat check
// then stops on the missing name.
void Plant(Planted planted, const std::string& path, const std::string& target) {
  switch (planted) {
    case Planted::Link:
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      break;
    case Planted::Fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      // An ordinary open for reading would block here until a writer came, so the refusal must not
      // depend on such an open.
      break;
    case Planted::LinkToZero:
      // This device never reaches an end, so code that followed the link and read the whole file
      // would not return.
      ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
      break;
    case Planted::Directory:
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      break;
    case Planted::Oversized:
      // 11 bytes of header and 1048577 semicolons make 1048588 bytes, past the 1048576 of 1 MiB.
      // The content is a valid section with one long comment, so size is the only ground for
      // refusal.
      WriteBytes(path, "[Install]\r\n" + std::string((1 << 20) + 1, ';'));
      break;
  }
}

TEST(PrivateProfileTest, PlantedNamesAreRefusedAndLeftAlone) {
  for (const PlantedCase& c : kPlantedCases) {
    SCOPED_TRACE(c.name);
    TempDirectory dir;
    const std::string target = dir.path() + "/target.ini";
    const std::string path = dir.path() + "/KvConfig.ini";
    // Created for every row, though only the first links to it; this is why two entries are
    // expected at the end.
    WriteBytes(target, "[Install]\r\nService=1\r\n");
    Plant(c.planted, path, target);
    struct stat before;
    // lstat looks at the planted name itself; stat would follow a link and report on its target.
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringW(L"Install", L"Service", L"2", Wide(path).c_str()));
    EXPECT_EQ(GetLastError(), c.error);
    wchar_t value[16] = {};
    SetLastError(0);
    // A refused file still yields the default: 4 is the length of "none". The reason is visible
    // only in the last error.
    EXPECT_EQ(
        GetPrivateProfileStringW(L"Install", L"Service", L"none", value, 16, Wide(path).c_str()),
        4u);
    EXPECT_STREQ(value, L"none");
    EXPECT_EQ(GetLastError(), c.error);

    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    // The same inode means that the planted name was not replaced by a new file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(ReadBytes(target), "[Install]\r\nService=1\r\n");
    // No temporary is left beside it either.
    EXPECT_EQ(dir.Entries().size(), 2u);
  }
}

TEST(PrivateProfileTest, ReplacesARegularFileByRename) {
  TempDirectory dir;
  const std::string path = dir.path() + "/KvConfig.ini";
  WriteBytes(path, "[Install]\r\nService=1\r\n");
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_TRUE(WritePrivateProfileStringW(L"Install", L"Service", L"2", Wide(path).c_str()));
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The old file still exists while the new one is written, so the two cannot share an inode; a
  // different number therefore proves a replacement, not a rewrite in place. Whoever has the old
  // file open keeps its complete old contents.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadBytes(path), "[Install]\r\nService=2\r\n");
}

// A null file name and an empty one give different codes, and a null section fails even with a
// usable file name.
TEST(PrivateProfileTest, RefusesMissingNames) {
  struct Case {
    const char* what;
    const wchar_t* section;
    const wchar_t* file;
    DWORD error;
  } cases[] = {
      {"no file name", L"Install", nullptr, ERROR_FILE_NOT_FOUND},
      {"an empty file name", L"Install", L"", ERROR_ACCESS_DENIED},
      {"no section", nullptr, L"/tmp/x.ini", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringW(row.section, L"Service", L"1", row.file));
    EXPECT_EQ(GetLastError(), row.error);
  }
}

struct ReadCase {
  const char* name;
  const wchar_t* section;
  const wchar_t* key;
  const wchar_t* fallback;
  // Buffer size in characters, with room for the terminating NUL included.
  DWORD size;
  std::wstring expected;  // includes the NULs of a list
  // Characters stored, without the last NUL; in a list, the NUL after each name counts.
  DWORD result;
};

const char kReadable[] =
    "[General]\r\n"
    "Name =  Velmora Agent  \r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='x'\r\n"
    "[Install]\r\n"
    "Service=95445264\r\n";

// A value is cut to size - 1: with 5, "95445264" becomes "9544". A list is cut to size - 2, as it
// ends in two NULs: with 10 the result is 8. The key list counts Name, Quoted and Single with a
// NUL each, 5 + 7 + 7 = 19, and the closing NUL makes the 20 characters compared. List strings are
// built with explicit lengths because they would otherwise stop at the first NUL.
const ReadCase kReadCases[] = {
    {"value, blanks trimmed", L"general", L"NAME", L"d", 64, L"Velmora Agent", 13},
    {"quotes removed", L"General", L"Quoted", L"d", 64, L"  spaced  ", 10},
    {"single quotes removed", L"General", L"Single", L"d", 64, L"x", 1},
    {"value cut to size - 1", L"Install", L"Service", L"d", 5, L"9544", 4},
    {"missing key gives the default", L"Install", L"Nothing", L"fallback  ", 64, L"fallback", 8},
    {"missing section, null default", L"Nothing", L"Service", nullptr, 64, L"", 0},
    {"default cut to size - 1", L"Nothing", L"k", L"abcdef", 4, L"abc", 3},
    {"section names", nullptr, nullptr, L"d", 64, std::wstring(L"General\0Install\0\0", 17), 16},
    {"key names", L"General", nullptr, L"d", 64, std::wstring(L"Name\0Quoted\0Single\0\0", 20), 19},
    {"list cut with two NULs", nullptr, nullptr, L"d", 10, std::wstring(L"General\0\0\0", 10), 8},
};

TEST(PrivateProfileTest, ReadsWithTheWindowsBufferContract) {
  TempDirectory dir;
  const std::string path = dir.path() + "/KvConfig.ini";
  WriteBytes(path, kReadable);
  for (const ReadCase& row : kReadCases) {
    SCOPED_TRACE(row.name);
    wchar_t buffer[80];
    // The filler makes each character the call writes, or fails to write, visible in the checks
    // below.
    for (wchar_t& ch : buffer) ch = L'#';
    EXPECT_EQ(GetPrivateProfileStringW(row.section, row.key, row.fallback, buffer, row.size,
                                       Wide(path).c_str()),
              row.result);
    // A single value is compared with its terminating NUL, hence one more character; lists already
    // hold theirs. "9544" gives 4 + 1 = 5, the whole buffer size of that row.
    const size_t shown = row.expected.size() + (row.section && row.key ? 1 : 0);
    EXPECT_EQ(std::wstring(buffer, shown),
              row.section && row.key ? row.expected + L'\0' : row.expected);
    // The first character past the stated size must be untouched. The buffer has 80 places and the
    // largest size is 64, so this index stays inside it.
    EXPECT_EQ(buffer[row.size], L'#');
  }
}

// Both sections are read from each file, so a line ending that is missed would hide the second
// header. The mixed text also ends without a line ending, and its last value must still be
// complete.
TEST(PrivateProfileTest, ReadsEveryKindOfLineEnding) {
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"CR LF", "[General]\r\nName=Velmora\r\n[Install]\r\nService=7\r\n"},
      {"LF", "[General]\nName=Velmora\n[Install]\nService=7\n"},
      {"CR alone", "[General]\rName=Velmora\r[Install]\rService=7\r"},
      {"mixed", "[General]\rName=Velmora\n[Install]\r\nService=7"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    TempDirectory dir;
    const std::string path = dir.path() + "/KvConfig.ini";
    WriteBytes(path, row.text);
    wchar_t buffer[32];
    EXPECT_EQ(GetPrivateProfileStringW(L"General", L"Name", L"d", buffer, 32, Wide(path).c_str()),
              7u);
    EXPECT_EQ(std::wstring(buffer), L"Velmora");
    EXPECT_EQ(
        GetPrivateProfileStringW(L"Install", L"Service", L"d", buffer, 32, Wide(path).c_str()), 1u);
    EXPECT_EQ(std::wstring(buffer), L"7");
  }
}

// The directory exists and only the file is missing. The caller gets the default and an error code
// together, and so can tell a missing file from a missing key.
TEST(PrivateProfileTest, MissingFileGivesTheDefaultAndFileNotFound) {
  TempDirectory dir;
  wchar_t buffer[16];
  SetLastError(0);
  EXPECT_EQ(GetPrivateProfileStringW(L"Install", L"Service", L"none", buffer, 16,
                                     Wide(dir.path() + "/missing.ini").c_str()),
            4u);
  EXPECT_EQ(std::wstring(buffer), L"none");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(PrivateProfileTest, WrittenValuesReadBack) {
  TempDirectory dir;
  const std::wstring path = Wide(dir.path() + "/KvConfig.ini");
  // A value other than 0, so that the check below can see the write clear it.
  SetLastError(12345);
  ASSERT_TRUE(WritePrivateProfileStringW(L"Install", L"Service", L"-2147483648", path.c_str()));
  EXPECT_EQ(GetLastError(), 0u) << "a successful write clears the last error, as on Windows";
  ASSERT_TRUE(WritePrivateProfileStringW(L"Other", L"Name", L"\u00e9t\u00e9", path.c_str()));
  wchar_t buffer[32];
  // A sign and ten digits make 11 characters.
  EXPECT_EQ(GetPrivateProfileStringW(L"Install", L"Service", L"", buffer, 32, path.c_str()), 11u);
  EXPECT_EQ(std::wstring(buffer), L"-2147483648");
  // Three characters, although the file holds five bytes of UTF-8 for them: the count is in wide
  // characters. Section and key are asked for in another case than they were written.
  EXPECT_EQ(GetPrivateProfileStringW(L"OTHER", L"name", L"", buffer, 32, path.c_str()), 3u);
  EXPECT_EQ(std::wstring(buffer), L"\u00e9t\u00e9");
}

// An INI reader that is not ours must see the same sections, keys and values.
TEST(PrivateProfileTest, IndependentReaderAgrees) {
  // Probes for the interpreter and the module first, so a machine without them skips the test and
  // does not fail it.
  if (system("python3 -c 'import configparser' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not available";
  }
  TempDirectory dir;
  const std::string path = dir.path() + "/KvConfig.ini";
  WriteBytes(path, std::string("\xEF\xBB\xBF") + kSettings);
  const std::wstring wide = Wide(path);
  ASSERT_TRUE(WritePrivateProfileStringW(L"Install", L"Service", L"95445264", wide.c_str()));
  // With the write above, the next three calls cover replacing a value, deleting a key, deleting a
  // section and adding a section with a non-ASCII value, all on one file that starts with a
  // byte-order mark.
  ASSERT_TRUE(WritePrivateProfileStringW(L"General", L"Level", nullptr, wide.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(L"Other", nullptr, nullptr, wide.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(L"New", L"Key", L"\u20ac", wide.c_str()));

  // utf-8-sig drops the byte-order mark, which would otherwise stick to the first line and stop it
  // from being read as a comment. Without interpolation a percent sign in a value is plain text.
  const std::string script =
      "import configparser,sys\n"
      "p=configparser.ConfigParser(interpolation=None)\n"
      "p.read(sys.argv[1],encoding='utf-8-sig')\n"
      "for s in p.sections():\n"
      "  for k,v in p.items(s): print(f'{s}.{k}={v}')\n";
  WriteBytes(dir.path() + "/read.py", script);
  FILE* pipe = popen(("python3 '" + dir.path() + "/read.py' '" + path + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string seen;
  char chunk[256];
  while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) seen.append(chunk, got);
  // A parse error would end the script with a nonzero status, so this catches a file the other
  // reader rejects.
  EXPECT_EQ(pclose(pipe), 0);
  // Key names are in lower case because configparser folds them. Level and the section Other are
  // gone, as deleted above.
  EXPECT_EQ(seen, "General.name=Velmora\nInstall.service=95445264\nNew.key=\xE2\x82\xAC\n");
}

// A bare file name is a file of the Windows directory, as on Windows; a name with a directory,
// even "./" or ".\\", stays where it says (here a backslash is no separator, so the second lands
// under its whole name in the current directory).
TEST(PrivateProfileTest, BareNameIsAFileOfTheWindowsDirectory) {
  TempDirectory root, work;
  const char* previous = getenv("KV_SCM_ROOT");
  // Copied because setenv may invalidate the string that getenv returned; afterwards the pointer
  // is only tested for null.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("KV_SCM_ROOT", (root.path() + "/scm").c_str(), 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(work.path().c_str()), 0);

  wchar_t windows[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  // The Windows directory follows KV_SCM_ROOT. The test itself never creates scm or windows, so
  // the calls have to make them before the bare name can be written.
  EXPECT_EQ(std::wstring(windows, length), Wide(root.path() + "/scm/windows"));
  EXPECT_TRUE(WritePrivateProfileStringW(L"A", L"k", L"bare", L"KvBare.ini"));
  EXPECT_TRUE(WritePrivateProfileStringW(L"A", L"k", L"here", L"./KvBare.ini"));
  EXPECT_TRUE(WritePrivateProfileStringW(L"A", L"k", L"dotted", L".\\KvBare.ini"));
  wchar_t value[16] = {};
  // Reading resolves the bare name in the same way as writing; taking it from the current
  // directory would give "here".
  EXPECT_EQ(GetPrivateProfileStringW(L"A", L"k", L"", value, 16, L"KvBare.ini"), 4u);
  EXPECT_STREQ(value, L"bare");

  // The checks since the directory change are EXPECTs, so a failure among them still reaches this
  // restoration.
  EXPECT_EQ(chdir(cwd), 0);
  if (previous != nullptr) {
    setenv("KV_SCM_ROOT", saved.c_str(), 1);
  } else {
    // A variable that was not set has to be removed again; setting it to the empty string would
    // leave it defined.
    unsetenv("KV_SCM_ROOT");
  }
  EXPECT_EQ(ReadBytes(root.path() + "/scm/windows/KvBare.ini"), "[A]\r\nk=bare\r\n");
  EXPECT_EQ(ReadBytes(work.path() + "/KvBare.ini"), "[A]\r\nk=here\r\n");
  EXPECT_EQ(ReadBytes(work.path() + "/.\\KvBare.ini"), "[A]\r\nk=dotted\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path() + "/scm/windows"),
                          std::filesystem::directory_iterator()),
            1)
      << "a name with a directory was taken for a bare one";
}

}  // namespace
