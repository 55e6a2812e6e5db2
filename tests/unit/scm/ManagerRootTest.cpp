// Where the manager's root is and when it is refused.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/scm/ManagerRoot.h"
#include "tests/system/ScmTestRoot.h"

namespace {

// Steers ManagerRoot through environment variables and checks the path it returns against the
// error it reports: the path is empty exactly when the error is not 0. Both tests keep their paths
// below a scratch directory of their own.
TEST(ManagerRootTest, CreatesAPrivateRootAndRefusesOthers) {
  ScmTestRoot scratch;
  std::string plainFile = scratch.dir() + "/file";
  std::ofstream(plainFile) << "x";
  std::string open = scratch.dir() + "/open";
  mkdir(open.c_str(), 0750);
  // The umask can take bits away from the mode given to mkdir; chmod sets 0750 exactly, so the
  // group bits under test are really there.
  chmod(open.c_str(), 0750);

  struct Case {
    const char* what;
    std::string root;
    DWORD expected;
  } cases[] = {
      {"created when missing", scratch.dir() + "/a/b/root", 0},
      {"a file", plainFile, ERROR_DIRECTORY},
      {"below a file", plainFile + "/root", ERROR_DIRECTORY},
      {"open to the group", open, ERROR_ACCESS_DENIED},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    setenv("KV_SCM_ROOT", row.root.c_str(), 1);
    // Starts at a value no row expects, so a 0 must have been written by the call.
    DWORD error = 12345;
    std::wstring root = kv::scm::ManagerRoot(&error);
    EXPECT_EQ(error, row.expected);
    EXPECT_EQ(root.empty(), row.expected != 0);
  }
  struct stat info {};
  ASSERT_EQ(stat(cases[0].root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(ManagerRootTest, DefaultsBelowTheStateHome) {
  ScmTestRoot scratch;
  unsetenv("KV_SCM_ROOT");
  setenv("XDG_STATE_HOME", (scratch.dir() + "/state").c_str(), 1);
  DWORD error = 12345;
  std::wstring root = kv::scm::ManagerRoot(&error);
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(error, 0u);
  std::string expected = scratch.dir() + "/state/kvscm";
  EXPECT_EQ(root, std::wstring(expected.begin(), expected.end()));
}

}  // namespace
