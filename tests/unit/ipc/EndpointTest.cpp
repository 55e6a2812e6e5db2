// Where endpoints live and which directories are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "components/ipc/Endpoint.h"
#include "components/ipc/IpcErrors.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

using test::IpcCode;
using test::PartsOf;

// The first variable that is set and not empty decides: ipcDir is used as it is, scmRoot gets
// "/ipc", xdg gets "/kvscm/ipc", and home comes last.
TEST(IpcDirectory, FollowsTheEnvironmentInOrder) {
  struct Row {
    const char *ipcDir, *scmRoot, *xdg, *home, *expected;
  };
  // An empty string counts as unset. In the fifth row scmRoot and xdg are both empty, so the
  // search falls through to "/h" and gives "/h/.local/state/kvscm/ipc".
  const Row rows[] = {
      {"/run/x", "/r", "/s", "/h", "/run/x"},
      {nullptr, "/r", "/s", "/h", "/r/ipc"},
      {"", "/r", "/s", "/h", "/r/ipc"},
      {nullptr, nullptr, "/s", "/h", "/s/kvscm/ipc"},
      {nullptr, "", "", "/h", "/h/.local/state/kvscm/ipc"},
      {nullptr, nullptr, nullptr, "/home/u", "/home/u/.local/state/kvscm/ipc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(IpcDirectoryFrom(row.ipcDir, row.scmRoot, row.xdg, row.home), row.expected);
  }
}

class IpcEndpointTest : public test::IpcDirTest {};

TEST_F(IpcEndpointTest, NamesASocketInThePrivateDirectoryAndCreatesAMissingOne) {
  std::string address;
  ASSERT_EQ(ResolveEndpoint(TransmitModuleId, Endpoint::Dispatch, &address), 0u);
  EXPECT_EQ(address, dir_ + "/dispatch.sock");

  // Neither "a" nor "b" exists yet, so resolving has to create both levels.
  std::string nested = dir_ + "/a/b";
  setenv("KV_IPC_DIR", nested.c_str(), 1);
  ASSERT_EQ(ResolveEndpoint(TransmitModuleId, Endpoint::Worker, &address), 0u);
  EXPECT_EQ(address, nested + "/worker.sock");
  struct stat info;
  ASSERT_EQ(stat(nested.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(IpcEndpointTest, RefusesDirectoriesOthersCouldReach) {
  const std::string open = dir_ + "/open", link = dir_ + "/link", file = dir_ + "/file";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // The umask can take bits away from the mode given to mkdir, so chmod sets 0755 exactly.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  // The link leads to the private directory that the other test accepts, so being a link is the
  // only reason to refuse it.
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  FILE* made = fopen(file.c_str(), "w");
  ASSERT_NE(made, nullptr);
  fclose(made);
  // A Unix socket address on Linux holds 108 bytes of path, which a 120-character directory name
  // exceeds by itself.
  const std::string tooLong = dir_ + "/" + std::string(120, 'd');
  for (const std::string& dir : {open, link, file, tooLong, std::string("relative/dir")}) {
    SCOPED_TRACE(dir);
    setenv("KV_IPC_DIR", dir.c_str(), 1);
    // A refused call must leave the caller's string alone, and this marker shows whether it was
    // written to.
    std::string address = "unchanged";
    EXPECT_EQ(PartsOf(ResolveEndpoint(DispatchModuleId, Endpoint::Transmit, &address)),
              IpcCode(DispatchModuleId, IpcErrEndpointDir));
    EXPECT_EQ(address, "unchanged");
  }
}

}  // namespace
}  // namespace kv::ipc
