// IAuthority::OpenProcessByName: finds a running child by its image name, without regard to
// case, whichever of comm, exe or argv[0] carries the full name, and hands out a process handle
// that waits and closes.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "components/Utility/UtilityErrors.h"
#include "platform/Win32.h"
#include "tests/support/ChildProcess.h"
#include "tests/unit/components/ComponentTestSupport.h"

namespace {

// Processes the platform layer may not open: pidfd_open answers EPERM for them, as it does for
// a process we have no right to. The layer reaches pidfd_open through syscall, and this
// program's syscall wins over the C library's for the layer too.
std::atomic<pid_t> g_refused[2] = {0, 0};

}  // namespace

extern "C" long syscall(long number, ...) noexcept {
  static const auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
  va_list list;
  va_start(list, number);
  long arguments[6];
  for (long& argument : arguments) argument = va_arg(list, long);
  va_end(list);
  if (number == SYS_pidfd_open) {
    for (const auto& refused : g_refused) {
      if (refused != 0 && refused == static_cast<pid_t>(arguments[0])) {
        errno = EPERM;
        return -1;
      }
    }
  }
  return real(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
              arguments[5]);
}

namespace {

using kv::test::ComponentRef;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct ImageCase {
  const char* name;
  std::string fileName;  // the copy of sleep that runs
  std::string argv0;     // empty: the copy's full path
  std::string searched;  // lower case of the name the process is known by
};

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kv::test::MakeTempDir(); }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  IAuthority* NewAuthority() {
    return kv::test::CreateFrom<IAuthority>(KV_UTILITY_MODULE, AuthorityInterfaceId);
  }
  pid_t Spawn(const std::string& fileName, const std::string& argv0) {
    std::filesystem::path image = dir_ / fileName;
    std::filesystem::copy_file("/bin/sleep", image,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(image, std::filesystem::perms::owner_all);
    kv::test::ChildCommand launch;
    launch.program = image.string();
    launch.argv = {argv0.empty() ? image.string() : argv0, "60"};
    pid_t pid = 0;
    EXPECT_EQ(kv::test::StartChild(launch, &pid), 0);
    return pid;
  }

  std::filesystem::path dir_;
};

void ExpectCode(ResultCode code, std::uint32_t number) {
  EXPECT_EQ(ModuleOf(code), UtilityModuleId);
  EXPECT_EQ(FlagsOf(code), 0u);
  EXPECT_EQ(NumberOf(code), number);
}

TEST_F(AuthorityTest, OpensARunningProcessByImageNameWhateverItsCase) {
  // The pid keeps the names apart from every other process on the machine.
  const std::string id = std::to_string(getpid());
  const ImageCase cases[] = {
      {"short name, all three match", "Ex" + id + ".EXE", "", Lower("Ex" + id + ".EXE")},
      {"name past comm's 15 characters", "KvLongExplorerName" + id + ".Exe", "",
       Lower("KvLongExplorerName" + id + ".Exe")},
      {"only exe has the name", "KvExecutableOnlyProbe" + id + ".exe", "sleep",
       Lower("KvExecutableOnlyProbe" + id + ".exe")},
      {"only argv[0] has it, as a Windows path", "plain" + id,
       "C:\\windows\\system32\\KvWineProbe" + id + ".EXE", Lower("KvWineProbe" + id + ".exe")},
  };
  ComponentRef<IAuthority> authority(NewAuthority());
  ASSERT_NE(authority.get(), nullptr);
  for (const ImageCase& row : cases) {
    SCOPED_TRACE(row.name);
    pid_t child = Spawn(row.fileName, row.argv0);
    ASSERT_GT(child, 0);
    // A child that outlives a failed assertion would hold the test's output open for its minute.
    std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(&child, [](pid_t* pid) {
      kill(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
    });
    std::wstring searched = Wide(row.searched);

    // On a loaded machine the child's names can show in /proc a moment after the spawn returns.
    HANDLE process = nullptr;
    ResultCode found = 0;
    for (int tries = 0; tries < 200; ++tries) {
      found = authority->OpenProcessByName(&process, searched.c_str());
      if (found == 0) break;
      usleep(10000);
    }
    EXPECT_EQ(found, 0u);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(GetProcessId(process), static_cast<DWORD>(child));
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);

    kill(child, SIGKILL);
    EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    // Ended but not yet reaped: no longer a running process of that name.
    HANDLE again = nullptr;
    ExpectCode(authority->OpenProcessByName(&again, searched.c_str()), UtilityErrProcessNotFound);
    EXPECT_EQ(again, nullptr);

    EXPECT_TRUE(CloseHandle(process));
    EXPECT_FALSE(CloseHandle(process));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    reaper.release();
  }
}

// Two processes of one name, the first of which may not be opened: the search takes the second.
// When none of them can be opened the search fails with its own code.
TEST_F(AuthorityTest, ACandidateThatCannotBeOpenedIsPassedOver) {
  const std::string id = std::to_string(getpid());
  const std::string argv0 = "KvTwin" + id + ".exe";
  pid_t twins[2] = {Spawn("twinA" + id, argv0), Spawn("twinB" + id, argv0)};
  std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(twins, [](pid_t* pids) {
    for (int i = 0; i < 2; ++i) {
      kill(pids[i], SIGKILL);
      waitpid(pids[i], nullptr, 0);
    }
  });
  ASSERT_GT(twins[0], 0);
  ASSERT_GT(twins[1], 0);
  // Both show their new name in /proc once they have started the copy.
  for (pid_t twin : twins) {
    std::string cmdline;
    for (int tries = 0; tries < 500 && cmdline.rfind(argv0, 0) != 0; ++tries) {
      usleep(10000);
      std::ifstream in("/proc/" + std::to_string(twin) + "/cmdline");
      std::getline(in, cmdline, '\0');
    }
    ASSERT_EQ(cmdline, argv0);
  }
  const pid_t first = std::min(twins[0], twins[1]), second = std::max(twins[0], twins[1]);
  ComponentRef<IAuthority> authority(NewAuthority());
  ASSERT_NE(authority.get(), nullptr);
  const std::wstring searched = Wide(Lower(argv0));

  g_refused[0] = first;
  HANDLE process = nullptr;
  EXPECT_EQ(authority->OpenProcessByName(&process, searched.c_str()), 0u);
  EXPECT_EQ(GetProcessId(process), static_cast<DWORD>(second));
  if (process != nullptr) {
    EXPECT_TRUE(CloseHandle(process));
  }

  g_refused[1] = second;
  HANDLE none = nullptr;
  ExpectCode(authority->OpenProcessByName(&none, searched.c_str()), UtilityErrOpenProcess);
  EXPECT_EQ(none, nullptr);
  g_refused[0] = g_refused[1] = 0;
}

TEST_F(AuthorityTest, RefusesWithAnExactCodeAndLeavesTheHandleNull) {
  const std::wstring missing = L"kv-no-such-image-" + std::to_wstring(getpid()) + L".exe";
  struct RefusalCase {
    const char* name;
    bool nullHandle;
    const wchar_t* imageName;
    std::uint32_t number;
  } const cases[] = {
      {"no process of that name", false, missing.c_str(), UtilityErrProcessNotFound},
      {"empty name", false, L"", UtilityErrBadArgument},
      {"null name", false, nullptr, UtilityErrBadArgument},
      {"null handle pointer", true, L"explorer.exe", UtilityErrBadArgument},
  };
  ComponentRef<IAuthority> authority(NewAuthority());
  ASSERT_NE(authority.get(), nullptr);
  for (const RefusalCase& row : cases) {
    SCOPED_TRACE(row.name);
    HANDLE process = nullptr;
    ExpectCode(authority->OpenProcessByName(row.nullHandle ? nullptr : &process, row.imageName),
               row.number);
    EXPECT_EQ(process, nullptr);
  }
}

}  // namespace
