// The Windows error codes of the service API, in-process against a fresh manager root.
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Win32.h"
#include "platform/scm/ServiceManagerExtensions.h"
#include "tests/system/ScmTestRoot.h"

namespace {

// Drives the service API in this process and checks the result and last-error code of its calls.
// The fixture opens a manager over a test root, and the tests create services there, mostly under
// this one name, then run tables of refused calls through ExpectFailures or follow a service
// through start, stop and deletion. MonitorAnswer goes round the API and runs the monitor program
// directly, for refusals that the monitor itself makes. Tests that start the sample service wait
// for its state and, after the stop, for nothing to be running before they look at the final
// record.
constexpr wchar_t kSample[] = L"KvSample";

// One refused call with the code it must leave. The call is a closure, so it runs when the table
// is walked and not when the table is built.
struct ErrorCase {
  const char* what;
  std::function<bool()> call;  // true when the call succeeded
  DWORD expected;
};

// Runs the rows in order. The last error is cleared before each call, so a code left by an earlier
// row cannot pass for this row's answer.
void ExpectFailures(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.what);
    SetLastError(0);
    EXPECT_FALSE(row.call());
    EXPECT_EQ(GetLastError(), row.expected);
  }
}

// Widens the path one char at a time, which gives the right text for an ASCII path; a multi-byte
// character would come out as several wide ones.
std::wstring SampleImage() {
  std::string path = KV_SAMPLE_SERVICE;
  return std::wstring(path.begin(), path.end());
}

// Starts the monitor for the service as StartServiceW does, and returns what it answers on its
// ready descriptor (fd 3): 0 once the service runs, else the error that refused the start.
DWORD MonitorAnswer(const std::string& root, const std::string& key) {
  // The answer comes back through this pipe. All bits set stands for no answer at all: a failed
  // pipe, or a read that did not bring a whole DWORD.
  int ready[2];
  if (pipe(ready) != 0) return ~0u;
  const pid_t starter = fork();
  if (starter == 0) {
    // Closed before the dup2, since the read end may itself be descriptor 3.
    close(ready[0]);
    // Puts the write end at descriptor 3 and drops the original number. If pipe already gave 3,
    // nothing is to be done: closing it would lose the channel.
    if (ready[1] != 3 && (dup2(ready[1], 3) < 0 || close(ready[1]) != 0)) _exit(127);
    execl(KV_MONITOR_PROGRAM, "kvscm-monitor", root.c_str(), key.c_str(), "5000",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's copy of the write end must go before the read below; with it open, a monitor that
  // ended without answering would leave that read waiting for ever.
  close(ready[1]);
  waitpid(starter, nullptr, 0);  // the monitor proper is its child
  DWORD answer = ~0u;
  // A read at end of file returns 0, not four bytes, so a failed exec ends as the no-answer value
  // instead of as an error code.
  if (read(ready[0], &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) answer = ~0u;
  close(ready[0]);
  return answer;
}

class ScmErrorsTest : public ::testing::Test {
 protected:
  // root_ is a member, so it is built before this runs and outlives TearDown: the manager handle
  // is opened and closed while the test root exists.
  void SetUp() override {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << GetLastError();
  }
  void TearDown() override { CloseServiceHandle(manager_); }

  // Creates a demand-start service in a process of its own and returns a handle with full access.
  // The pointers go through as given, so a test can pass null for the name or the image to see
  // that refusal.
  SC_HANDLE Create(const wchar_t* name, const wchar_t* display, const wchar_t* image) {
    return CreateServiceW(manager_, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image, nullptr, nullptr,
                          nullptr, nullptr, nullptr);
  }
  // Tells whether the name can be opened now, and closes what it opened: a handle left behind
  // would keep a deleted service in being. On failure the last error is that of OpenServiceW,
  // which callers read afterwards.
  bool Opens(const wchar_t* name) {
    SC_HANDLE service = OpenServiceW(manager_, name, SERVICE_ALL_ACCESS);
    if (service != nullptr) CloseServiceHandle(service);
    return service != nullptr;
  }
  // Polls up to 500 times with 10 ms between, about five seconds. It returns the last status read
  // even when the state was not reached, so a caller that depends on the state has to check it.
  SERVICE_STATUS WaitForState(SC_HANDLE service, DWORD state) {
    SERVICE_STATUS status{};
    for (int i = 0; i < 500; ++i) {
      if (QueryServiceStatus(service, &status) && status.dwCurrentState == state) break;
      Sleep(10);
    }
    return status;
  }

  ScmTestRoot root_;
  SC_HANDLE manager_ = nullptr;
};

TEST_F(ScmErrorsTest, RegistryCallsFailWithWindowsCodes) {
  // The display name matters as well: a later row offers it in other letter case for a second
  // service and expects a duplicate.
  SC_HANDLE sample = Create(kSample, L"Sample Display", SampleImage().c_str());
  ASSERT_NE(sample, nullptr) << GetLastError();
  // Creating a service does not look for its image: this succeeds, and the missing file comes to
  // light in the row that starts it.
  SC_HANDLE missingImage = Create(L"NoImage", nullptr, L"/nonexistent/service");
  ASSERT_NE(missingImage, nullptr) << GetLastError();
  // One character past the 256 that Windows allows in a service name.
  std::wstring tooLong(257, L'a');
  // Opened properly and closed at once, to have a handle value that was once valid for the rows on
  // closed handles.
  SC_HANDLE closed = OpenServiceW(manager_, kSample, SERVICE_ALL_ACCESS);
  CloseServiceHandle(closed);
  SERVICE_STATUS status{};
  SERVICE_DESCRIPTIONW description{nullptr};
  // The empty service main is not reached: the dispatcher call that takes this table is expected
  // to fail before it runs a service. The null entry ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kSample), [](DWORD, LPWSTR*) {}},
                                  {nullptr, nullptr}};

  ExpectFailures({
      {"create an existing name", [&] { return Create(kSample, nullptr, L"/bin/true") != nullptr; },
       ERROR_SERVICE_EXISTS},
      {"names ignore case", [&] { return Create(L"KVSAMPLE", nullptr, L"/bin/true") != nullptr; },
       ERROR_SERVICE_EXISTS},
      {"empty name", [&] { return Create(L"", nullptr, L"/bin/true") != nullptr; },
       ERROR_INVALID_NAME},
      {"slash in name", [&] { return Create(L"a/b", nullptr, L"/bin/true") != nullptr; },
       ERROR_INVALID_NAME},
      {"backslash in name", [&] { return Create(L"a\\b", nullptr, L"/bin/true") != nullptr; },
       ERROR_INVALID_NAME},
      {"257 characters", [&] { return Create(tooLong.c_str(), nullptr, L"/bin/true") != nullptr; },
       ERROR_INVALID_NAME},
      {"no image path", [&] { return Create(L"Other", nullptr, nullptr) != nullptr; },
       ERROR_INVALID_ADDRESS},
      {"no name", [&] { return Create(nullptr, nullptr, L"/bin/true") != nullptr; },
       ERROR_INVALID_ADDRESS},
      {"an empty image path", [&] { return Create(L"Other", nullptr, L"") != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"an account this manager does not know",
       [&] {
         // The name and the image are acceptable, so the account is what this call is refused for.
         return CreateServiceW(manager_, L"Other", nullptr, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr,
                               L".\\someone", L"secret") != nullptr;
       },
       ERROR_INVALID_SERVICE_ACCOUNT},
      {"open without a name",
       [&] { return OpenServiceW(manager_, nullptr, SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_INVALID_ADDRESS},
      {"another machine's manager",
       [&] {
         // A machine name other than this host's is refused as an address. The test for this
         // machine below shows the names that are taken.
         return OpenSCManagerW(L"\\\\kv-no-such-host", nullptr, SC_MANAGER_CONNECT) != nullptr;
       },
       RPC_S_INVALID_NET_ADDR},
      {"status into no buffer", [&] { return QueryServiceStatus(sample, nullptr) != FALSE; },
       ERROR_INVALID_ADDRESS},
      {"display name of another",
       [&] { return Create(L"Other", L"sample display", L"/bin/true") != nullptr; },
       ERROR_DUPLICATE_SERVICE_NAME},
      {"open a missing service", [&] { return Opens(L"Missing"); }, ERROR_SERVICE_DOES_NOT_EXIST},
      {"open through a closed handle",
       [&] { return OpenServiceW(closed, kSample, SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_INVALID_HANDLE},
      {"other database",
       [&] { return OpenSCManagerW(nullptr, L"Elsewhere", SC_MANAGER_CONNECT) != nullptr; },
       ERROR_INVALID_NAME},
      {"failed-services database",
       [&] { return OpenSCManagerW(nullptr, L"ServicesFailed", SC_MANAGER_CONNECT) != nullptr; },
       ERROR_DATABASE_DOES_NOT_EXIST},
      {"boot start for a Win32 service",
       [&] {
         // Boot start belongs to drivers; with an own-process service type the combination is
         // refused as a parameter.
         return CreateServiceW(manager_, L"Other", nullptr, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, SERVICE_ERROR_NORMAL,
                               L"/bin/true", nullptr, nullptr, nullptr, nullptr,
                               nullptr) != nullptr;
       },
       ERROR_INVALID_PARAMETER},
      {"system start for a Win32 service",
       [&] {
         return CreateServiceW(manager_, L"Other", nullptr, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_SYSTEM_START,
                               SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr,
                               nullptr, nullptr) != nullptr;
       },
       ERROR_INVALID_PARAMETER},
      {"a driver",
       [&] {
         // Here the start type is an ordinary one and the driver type alone is at fault.
         return CreateServiceW(manager_, L"Other", nullptr, SERVICE_ALL_ACCESS,
                               SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               L"/bin/true", nullptr, nullptr, nullptr, nullptr,
                               nullptr) != nullptr;
       },
       ERROR_INVALID_PARAMETER},
      {"start a missing image", [&] { return StartServiceW(missingImage, 0, nullptr) != FALSE; },
       ERROR_FILE_NOT_FOUND},
      {"control a stopped service",
       [&] { return ControlService(sample, SERVICE_CONTROL_STOP, &status) != FALSE; },
       ERROR_SERVICE_NOT_ACTIVE},
      {"unknown config level",
       [&] { return ChangeServiceConfig2W(sample, 100, &description) != FALSE; },
       ERROR_INVALID_LEVEL},
      {"close a closed handle", [&] { return CloseServiceHandle(closed) != FALSE; },
       ERROR_INVALID_HANDLE},
      {"status through a manager-side handle",
       [&] { return SetServiceStatus(sample, &status) != FALSE; }, ERROR_INVALID_HANDLE},
      {"status through a null handle", [&] { return SetServiceStatus(nullptr, &status) != FALSE; },
       ERROR_INVALID_HANDLE},
      {"dispatcher without a manager", [&] { return StartServiceCtrlDispatcherW(table) != FALSE; },
       ERROR_FAILED_SERVICE_CONTROLLER_CONNECT},
      {"handler outside a dispatcher",
       [&] {
         // No dispatcher is running in this process, so the name matches no service that it hosts,
         // although the manager has a record of it.
         return RegisterServiceCtrlHandlerExW(
                    kSample, [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr) !=
                nullptr;
       },
       ERROR_SERVICE_DOES_NOT_EXIST},
  });

  // The refused calls above must have left the record as it was created: stopped, with the exit
  // code of a service that has not yet been started.
  ASSERT_TRUE(QueryServiceStatus(sample, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
  CloseServiceHandle(missingImage);
  CloseServiceHandle(sample);
}

// A second monitor for a service whose run lock another holds gives up after a moment with
// ERROR_SERVICE_ALREADY_RUNNING: it never waits for the lock for ever.
TEST_F(ScmErrorsTest, SecondMonitorOfARunGivesUp) {
  SC_HANDLE sample = Create(kSample, nullptr, L"/bin/true");
  ASSERT_NE(sample, nullptr);
  // The directory may or may not exist already, so the result of mkdir is not checked; the open
  // below fails if there is none.
  const std::string run = root_.root() + "/run";
  mkdir(run.c_str(), 0700);
  // The lock file is named by the lower-case key, the same one handed to the monitor. O_CLOEXEC
  // keeps the descriptor out of the monitor, so the lock is held by this process alone.
  int lock = open((run + "/kvsample.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // flock locks belong to the open file description, so the monitor, which opens the file for
  // itself, meets this lock as another holder's.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  EXPECT_EQ(MonitorAnswer(root_.root(), "kvsample"),
            static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  close(lock);
  DeleteService(sample);
  CloseServiceHandle(sample);
}

// The dispatcher takes only a monitor's channel: a packet socket whose peer is this user or
// root. A stream socket, or no socket at all, named as the channel is no service manager.
TEST_F(ScmErrorsTest, DispatcherRefusesAChannelThatIsNoMonitors) {
  // A socket of the right family but the wrong type, beside a pipe, which is no socket at all: the
  // two must fail with the same code.
  int stream[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  close(stream[1]);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kSample), [](DWORD, LPWSTR*) {}},
                                  {nullptr, nullptr}};
  for (int fd : {stream[0], pipeEnds[0]}) {
    SCOPED_TRACE(fd);
    // The channel is passed as a decimal descriptor number in the environment; the last argument
    // makes each round replace the value of the one before.
    setenv("KV_SCM_CHANNEL", std::to_string(fd).c_str(), 1);
    SetLastError(0);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  }
  close(stream[0]);
  close(pipeEnds[0]);
  close(pipeEnds[1]);

  // A packet socket whose peer is another user: refused before a byte is sent to it.
  if (geteuid() == 0) {
    // Needs root, since the child has to take another user's identity; for an ordinary user this
    // part is left out.
    std::string path = root_.dir() + "/other.sock";
    // The child writes a byte here once it is listening, so the connect below cannot come before
    // the socket exists.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      // The listener's user is what the connecting side sees as its peer; the file system
      // still sees root, so that the private directory can hold the socket.
      if (setresuid(0, 65534, 0) != 0 || (setfsuid(0), setfsuid(0)) != 0) _exit(3);
      int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The structure was zeroed and one byte is held back, so the path stays null-terminated.
      strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(listener, 1) != 0 || write(ready[1], "r", 1) != 1) {
        _exit(4);
      }
      // The child's exit code is the verdict: recv returns 0 when the connection ends with nothing
      // sent, giving 0, and more than 0 when a byte arrived, giving 1.
      int peer = accept(listener, nullptr, nullptr);
      char byte = 0;
      // The end of the connection, or what the dispatcher sent.
      _exit(recv(peer, &byte, 1, 0) > 0 ? 1 : 0);
    }
    // With this copy closed, a child that exits early ends the pipe, and the read returns 0 and
    // fails the assertion instead of hanging.
    close(ready[1]);
    char signal = 0;
    ASSERT_EQ(read(ready[0], &signal, 1), 1);
    // The right family and the right type this time, so the peer's user is what is left to refuse.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("KV_SCM_CHANNEL", std::to_string(fd).c_str(), 1);
    SetLastError(0);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    // Must come before waitpid: the child sits in recv until this end of the connection closes.
    close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user was sent to";
    close(ready[0]);
  }
  // The environment is the process's own and outlives the fixture; left set, it would name a
  // closed descriptor to later tests that call the dispatcher.
  unsetenv("KV_SCM_CHANNEL");
}

// LocalSystem is the manager's one user: named as Windows names it, with or without a password
// (which it ignores), the account is taken; this host's own name is this machine.
TEST_F(ScmErrorsTest, LocalSystemAndThisMachineAreTaken) {
  // The spellings differ in letter case and in the local-machine prefix, and the password passed
  // with them must not cause a refusal.
  for (const wchar_t* account : {L"LocalSystem", L"localsystem", L".\\LocalSystem"}) {
    SCOPED_TRACE(testing::Message() << account[0] << account[2]);
    SC_HANDLE service =
        CreateServiceW(manager_, kSample, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr,
                       nullptr, account, L"ignored");
    ASSERT_NE(service, nullptr) << GetLastError();
    // The next round creates the same name, so this one has to be gone by then: marked for
    // deletion here and released by the close that follows.
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
  }
  char host[256] = {};
  // One byte is held back from a zeroed array, so the name is terminated even when the host's name
  // fills the space.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // Keeps what stands before the first dot: a host called box.example is tried as box. A name
  // without a dot is kept whole.
  std::string shortName(host, strcspn(host, "."));
  // The bare name and the form with two leading backslashes must both be taken for this machine.
  for (std::string name : {shortName, "\\\\" + shortName}) {
    SCOPED_TRACE(name);
    std::wstring wide(name.begin(), name.end());
    SC_HANDLE manager = OpenSCManagerW(wide.c_str(), nullptr, SC_MANAGER_CONNECT);
    EXPECT_NE(manager, nullptr) << GetLastError();
    if (manager != nullptr) CloseServiceHandle(manager);
  }
}

// The preshutdown time-out is kept and read back; a new service has Windows' three minutes.
TEST_F(ScmErrorsTest, PreshutdownTimeoutIsKept) {
  SC_HANDLE sample = Create(kSample, nullptr, L"/bin/true");
  ASSERT_NE(sample, nullptr);
  SERVICE_PRESHUTDOWN_INFO info{0};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfig2W(sample, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                   reinterpret_cast<BYTE*>(&info), sizeof info, &needed));
  // Three minutes in milliseconds: 3 x 60 x 1000 = 180000.
  EXPECT_EQ(info.dwPreshutdownTimeout, 180000u);
  SERVICE_PRESHUTDOWN_INFO changed{7000};
  ASSERT_TRUE(ChangeServiceConfig2W(sample, SERVICE_CONFIG_PRESHUTDOWN_INFO, &changed));
  SetLastError(0);
  // One byte short of the structure. The call must fail and still report the full size, which is
  // how a caller learns what room to provide.
  EXPECT_FALSE(QueryServiceConfig2W(sample, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                    reinterpret_cast<BYTE*>(&info), sizeof info - 1, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, sizeof info);
  // Read back through a fresh query, which shows that the change reached the record and was not
  // merely accepted.
  ASSERT_TRUE(QueryServiceConfig2W(sample, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                   reinterpret_cast<BYTE*>(&info), sizeof info, &needed));
  EXPECT_EQ(info.dwPreshutdownTimeout, 7000u);
  DeleteService(sample);
  CloseServiceHandle(sample);
}

// As on Windows, a deleted service stays while a handle to it is open: it still opens and
// answers, its name cannot be reused, and it goes when the last handle closes.
TEST_F(ScmErrorsTest, DeletedServiceStaysWhileAHandleIsOpen) {
  SC_HANDLE sample = Create(kSample, nullptr, L"/bin/true");
  ASSERT_NE(sample, nullptr);
  // Holds the query right alone. It is enough to keep the deleted service in being, and it is the
  // last handle to be closed below.
  SC_HANDLE second = OpenServiceW(manager_, kSample, SERVICE_QUERY_STATUS);
  ASSERT_NE(second, nullptr);
  // Marks the record; with two handles open the service stays, and the calls below meet the mark.
  ASSERT_TRUE(DeleteService(sample));
  SERVICE_STATUS status{};
  ExpectFailures({
      {"delete again", [&] { return DeleteService(sample) != FALSE; },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"create the name again",
       [&] { return Create(L"kvsample", nullptr, L"/bin/true") != nullptr; },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"start", [&] { return StartServiceW(sample, 0, nullptr) != FALSE; },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"change its description",
       [&] {
         // sample has full access, so the mark and not a missing right is what refuses this
         // change.
         SERVICE_DESCRIPTIONW text{const_cast<wchar_t*>(L"d")};
         return ChangeServiceConfig2W(sample, SERVICE_CONFIG_DESCRIPTION, &text) != FALSE;
       },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"change its failure actions",
       [&] {
         // A do-nothing action is used, so the request itself is an acceptable one and the refusal
         // comes from the mark.
         SC_ACTION none{SC_ACTION_NONE, 0};
         SERVICE_FAILURE_ACTIONSW failure{60, nullptr, nullptr, 1, &none};
         return ChangeServiceConfig2W(sample, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != FALSE;
       },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"change its environment",
       [&] { return KvChangeServiceEnvironment(sample, L"A=1\0") != FALSE; },
       ERROR_SERVICE_MARKED_FOR_DELETE},
  });
  // A start that read the record before the deletion: the monitor reads it again under the run
  // lock and refuses too, so a deleted service never runs.
  EXPECT_EQ(MonitorAnswer(root_.root(), "kvsample"),
            static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  // Lets whatever the refused start left running come to an end before the handles are counted
  // down.
  EXPECT_TRUE(root_.WaitUntilNothingRuns(10000));
  EXPECT_TRUE(Opens(kSample)) << GetLastError();
  // The status is read through the other handle, which was not the one that asked for the
  // deletion.
  EXPECT_TRUE(QueryServiceStatus(second, &status)) << GetLastError();

  // The order of the rows is the test: after the first close one handle is left and the name still
  // opens; after the second there is none and it is gone.
  struct Close {
    const char* what;
    SC_HANDLE handle;
    bool goneAfter;
  } closes[] = {{"the deleting handle", sample, false}, {"the last handle", second, true}};
  for (const Close& row : closes) {
    SCOPED_TRACE(row.what);
    // The handle must be closed before Opens tries the name, as the effect of this close is what
    // is measured.
    ASSERT_TRUE(CloseServiceHandle(row.handle));
    SetLastError(0);
    EXPECT_EQ(Opens(kSample), !row.goneAfter);
    if (row.goneAfter) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    }
  }
  // Once the last handle is gone the name is free again, in any letter case, where the same call
  // was refused above.
  SC_HANDLE again = Create(L"kvsample", nullptr, L"/bin/true");
  EXPECT_NE(again, nullptr) << GetLastError();
  CloseServiceHandle(again);
}

// A handle opened in a process that has ended keeps nothing: the holder's lock died with it.
TEST_F(ScmErrorsTest, HandleOfAnEndedProcessKeepsNoDeletedService) {
  SC_HANDLE sample = Create(kSample, nullptr, L"/bin/true");
  ASSERT_NE(sample, nullptr);
  // The child opens its own manager handle and its own service handle, so the holder under test
  // belongs to another process.
  pid_t child = fork();
  if (child == 0) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE held = OpenServiceW(manager, kSample, SERVICE_QUERY_STATUS);
    // _exit skips the exit handlers and the flushing of output buffers copied from the parent. The
    // exit code tells the parent whether the handle was really opened, without which the test
    // would prove nothing.
    _exit(held != nullptr ? 0 : 1);  // ends without closing it
  }
  int childStatus = 0;
  // Waiting first makes sure that the child has ended by the time the service is deleted;
  // otherwise its handle could still count.
  ASSERT_EQ(waitpid(child, &childStatus, 0), child);
  ASSERT_EQ(childStatus, 0);
  ASSERT_TRUE(DeleteService(sample));
  // Closes the last handle of this process. If the dead child's handle still counted, the name
  // would go on opening below.
  ASSERT_TRUE(CloseServiceHandle(sample));
  SetLastError(0);
  EXPECT_FALSE(Opens(kSample));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// Each call checks the rights its handle was opened with after the handle and the pointers it
// must have, before the arguments' contents.
TEST_F(ScmErrorsTest, CallsNeedTheRightsTheirHandleHolds) {
  SC_HANDLE sample = Create(kSample, nullptr, L"/bin/true");
  ASSERT_NE(sample, nullptr);
  // Closes the full-access handle, so the service is reached from here on through handles with the
  // rights of each row.
  ASSERT_TRUE(CloseServiceHandle(sample));
  // The right to connect is enough to open a service with whatever rights are asked for; what this
  // handle lacks is the right to create one, which is used further down.
  SC_HANDLE connectOnly = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(connectOnly, nullptr);
  // Each row opens the service with the given rights and makes a call that needs one more. The
  // call takes the handle as a parameter, since the handle does not exist when the table is built.
  struct Case {
    const char* what;
    DWORD rights;
    std::function<bool(SC_HANDLE)> call;
  };
  SERVICE_STATUS status{};
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(L"text")};
  // A restart action asks for more than a change of configuration does: the handle must also be
  // allowed to start the service.
  SC_ACTION restart{SC_ACTION_RESTART, 1000};
  SERVICE_FAILURE_ACTIONSW failure{60, nullptr, nullptr, 1, &restart};
  BYTE buffer[512];
  DWORD needed = 0;
  const Case cases[] = {
      {"delete without DELETE", SERVICE_ALL_ACCESS & ~DELETE,
       [](SC_HANDLE s) { return DeleteService(s) != FALSE; }},
      {"query without SERVICE_QUERY_STATUS", SERVICE_ALL_ACCESS & ~SERVICE_QUERY_STATUS,
       [&](SC_HANDLE s) { return QueryServiceStatus(s, &status) != FALSE; }},
      {"start without SERVICE_START", SERVICE_QUERY_STATUS,
       [](SC_HANDLE s) { return StartServiceW(s, 0, nullptr) != FALSE; }},
      {"stop without SERVICE_STOP", SERVICE_ALL_ACCESS & ~SERVICE_STOP,
       [&](SC_HANDLE s) { return ControlService(s, SERVICE_CONTROL_STOP, &status) != FALSE; }},
      {"user control without its right", SERVICE_STOP | SERVICE_INTERROGATE,
       [&](SC_HANDLE s) { return ControlService(s, 128, &status) != FALSE; }},
      {"interrogate without its right", SERVICE_STOP,
       [&](SC_HANDLE s) {
         // Interrogating has a right of its own, so a handle that may stop the service is still
         // refused.
         return ControlService(s, SERVICE_CONTROL_INTERROGATE, &status) != FALSE;
       }},
      {"description without SERVICE_CHANGE_CONFIG", GENERIC_READ,
       [&](SC_HANDLE s) {
         return ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &description) != FALSE;
       }},
      {"a restart action without SERVICE_START", SERVICE_CHANGE_CONFIG,
       [&](SC_HANDLE s) {
         // The handle may change the configuration, so the refusal comes from the restart action
         // in the request, which needs SERVICE_START.
         return ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != FALSE;
       }},
      {"query config without SERVICE_QUERY_CONFIG", SERVICE_QUERY_STATUS,
       [&](SC_HANDLE s) {
         return QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer,
                                     &needed) != FALSE;
       }},
      {"environment without SERVICE_CHANGE_CONFIG", SERVICE_QUERY_CONFIG,
       [](SC_HANDLE s) { return KvChangeServiceEnvironment(s, L"A=1\0") != FALSE; }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    SC_HANDLE service = OpenServiceW(connectOnly, kSample, row.rights);
    // Opening with few rights succeeds; the refusal belongs to the call made through the handle.
    ASSERT_NE(service, nullptr) << GetLastError();
    SetLastError(0);
    EXPECT_FALSE(row.call(service));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseServiceHandle(service);
  }
  // Refused before the arguments' contents are looked at: an empty name is not what fails here;
  // a missing pointer is refused before the rights.
  SetLastError(0);
  // The empty name and the empty image are both faults that the tests above see reported, yet the
  // answer is access denied: the handle's missing right is found first.
  EXPECT_EQ(CreateServiceW(connectOnly, L"", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"", nullptr, nullptr,
                           nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SetLastError(0);
  // The same call with a null image pointer. Now the pointer is reported and not the right, which
  // fixes the order: pointers, rights, contents.
  EXPECT_EQ(CreateServiceW(connectOnly, L"", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
  // This handle lacks the query right and the call passes no buffer; the bad pointer wins again,
  // here for a service handle.
  SC_HANDLE startOnly = OpenServiceW(connectOnly, kSample, SERVICE_START);
  SetLastError(0);
  EXPECT_FALSE(QueryServiceStatus(startOnly, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
  CloseServiceHandle(startOnly);

  // The generic rights are mapped; the specific rights that make them up are then held.
  struct Granted {
    DWORD desired;
    std::function<bool(SC_HANDLE)> call;
  } granted[] = {
      {GENERIC_READ, [&](SC_HANDLE s) { return QueryServiceStatus(s, &status) != FALSE; }},
      {GENERIC_WRITE,
       [&](SC_HANDLE s) {
         // Changing the description needs SERVICE_CHANGE_CONFIG, which GENERIC_WRITE has to
         // include.
         return ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &description) != FALSE;
       }},
      {MAXIMUM_ALLOWED, [&](SC_HANDLE s) { return QueryServiceStatus(s, &status) != FALSE; }},
  };
  for (const Granted& row : granted) {
    SCOPED_TRACE(row.desired);
    SC_HANDLE service = OpenServiceW(connectOnly, kSample, row.desired);
    ASSERT_NE(service, nullptr);
    // An arbitrary marker: if a successful call set the last error, even to 0, the check below
    // would see it.
    SetLastError(12345);
    EXPECT_TRUE(row.call(service)) << GetLastError();
    EXPECT_EQ(GetLastError(), 12345u) << "a successful call leaves the last error";
    CloseServiceHandle(service);
  }

  // Which control a right lets through: past the rights check, a stopped service is not active.
  struct Control {
    const char* what;
    DWORD desired;
    DWORD control;
    DWORD expected;
  } controls[] = {
      {"GENERIC_EXECUTE, a user code", GENERIC_EXECUTE, 128, ERROR_SERVICE_NOT_ACTIVE},
      {"GENERIC_EXECUTE, stop", GENERIC_EXECUTE, SERVICE_CONTROL_STOP, ERROR_SERVICE_NOT_ACTIVE},
      {"GENERIC_EXECUTE, pause", GENERIC_EXECUTE, SERVICE_CONTROL_PAUSE, ERROR_SERVICE_NOT_ACTIVE},
      {"GENERIC_EXECUTE, interrogate", GENERIC_EXECUTE, SERVICE_CONTROL_INTERROGATE,
       ERROR_ACCESS_DENIED},
      {"GENERIC_READ, interrogate", GENERIC_READ, SERVICE_CONTROL_INTERROGATE,
       ERROR_SERVICE_NOT_ACTIVE},
      {"GENERIC_READ, a user code", GENERIC_READ, 200, ERROR_ACCESS_DENIED},
      {"GENERIC_WRITE, stop", GENERIC_WRITE, SERVICE_CONTROL_STOP, ERROR_ACCESS_DENIED},
      {"the user-control right, a user code", SERVICE_USER_DEFINED_CONTROL, 255,
       ERROR_SERVICE_NOT_ACTIVE},
      {"the user-control right, stop", SERVICE_USER_DEFINED_CONTROL, SERVICE_CONTROL_STOP,
       ERROR_ACCESS_DENIED},
      {"the user-control right, pause", SERVICE_USER_DEFINED_CONTROL, SERVICE_CONTROL_PAUSE,
       ERROR_ACCESS_DENIED},
      {"pause and continue, a user code", SERVICE_PAUSE_CONTINUE, 128, ERROR_ACCESS_DENIED},
  };
  for (const Control& row : controls) {
    SCOPED_TRACE(row.what);
    SC_HANDLE service = OpenServiceW(connectOnly, kSample, row.desired);
    ASSERT_NE(service, nullptr);
    SetLastError(0);
    EXPECT_FALSE(ControlService(service, row.control, &status));
    EXPECT_EQ(GetLastError(), row.expected);
    CloseServiceHandle(service);
  }
  // GENERIC_EXECUTE holds no query right; the start it holds reaches the missing image.
  SC_HANDLE execute = OpenServiceW(connectOnly, kSample, GENERIC_EXECUTE);
  SetLastError(0);
  // GENERIC_EXECUTE opened the way for stop, pause and user codes above, but reading the status is
  // not part of it.
  EXPECT_FALSE(QueryServiceStatus(execute, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(execute);
  CloseServiceHandle(connectOnly);
}

// QueryServiceStatus shows the configured type and no wait hint for a running service, whatever
// the service reported; the history keeps the reports as they were made.
TEST_F(ScmErrorsTest, StatusShowsTheConfiguredTypeAndNoWaitHintWhileRunning) {
  // Registered with the interactive flag, which the sample does not report itself: this difference
  // lets the test tell the configured type from the reported one.
  SC_HANDLE sample = CreateServiceW(
      manager_, kSample, nullptr, SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, SampleImage().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(sample, nullptr) << GetLastError();
  // Makes the sample report a wait hint with its running state. The explicit null ends the entry
  // and the literal's own terminator ends the list.
  ASSERT_TRUE(KvChangeServiceEnvironment(sample, L"KV_SAMPLE_RUNNING_WAIT_HINT=5000\0"));
  ASSERT_TRUE(StartServiceW(sample, 0, nullptr)) << GetLastError();
  SERVICE_STATUS status = WaitForState(sample, SERVICE_RUNNING);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
  EXPECT_EQ(status.dwWaitHint, 0u);
  SERVICE_STATUS history[16];
  DWORD count = 0;
  ASSERT_TRUE(KvQueryServiceStatusHistory(sample, history, 16, &count));
  ASSERT_GE(count, 2u);
  // The latest report is the running one. Its hint of 5000 is kept here, while the status query
  // above showed 0.
  EXPECT_EQ(history[count - 1].dwWaitHint, 5000u);
  // The type as the service reported it, without the interactive flag of the configuration.
  EXPECT_EQ(history[count - 1].dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_TRUE(ControlService(sample, SERVICE_CONTROL_STOP, &status));
  // The stop is carried out by another process, so the final state is read once nothing runs any
  // more.
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
  ASSERT_TRUE(QueryServiceStatus(sample, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWaitHint, 0u);
  DeleteService(sample);
  CloseServiceHandle(sample);
}

// Each report of the history carries the time the manager took it, in the order made, within
// the run; the reports themselves are those of the plain history.
TEST_F(ScmErrorsTest, ReportHistoryTimesEachReport) {
  SC_HANDLE sample =
      CreateServiceW(manager_, kSample, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, SampleImage().c_str(), nullptr,
                     nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(sample, nullptr) << GetLastError();
  // Wall-clock time in whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. It must
  // be the same clock as the reports' for the bounds below to mean anything.
  auto nowMs = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000 +
           static_cast<ULONGLONG>(now.tv_nsec) / 1000000;
  };
  // Taken before the start, as after is taken once the run has ended, so the two readings enclose
  // the whole run.
  const ULONGLONG before = nowMs();
  ASSERT_TRUE(StartServiceW(sample, 0, nullptr)) << GetLastError();
  WaitForState(sample, SERVICE_RUNNING);
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(sample, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
  const ULONGLONG after = nowMs();
  KV_SERVICE_REPORT reports[16];
  SERVICE_STATUS plain[16];
  DWORD count = 0, plainCount = 0;
  // Room for one report is too little for this run, and the call must fail instead of handing back
  // a shortened list.
  EXPECT_FALSE(KvQueryServiceReportHistory(sample, reports, 1, &count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(KvQueryServiceReportHistory(sample, reports, 16, &count));
  ASSERT_TRUE(KvQueryServiceStatusHistory(sample, plain, 16, &plainCount));
  // Equal counts come first, because the loop pairs the two lists by index.
  ASSERT_EQ(count, plainCount);
  ASSERT_GE(count, 3u);
  for (DWORD i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    // The structure consists of DWORDs alone and has no padding, so comparing bytes compares the
    // fields.
    EXPECT_EQ(memcmp(&reports[i].status, &plain[i], sizeof plain[i]), 0);
    // The first report is held against the time before the start, later ones against the report
    // ahead of them. Equal times pass, since two reports can fall in one millisecond.
    EXPECT_GE(reports[i].unixTimeMs, i == 0 ? before : reports[i - 1].unixTimeMs);
    EXPECT_LE(reports[i].unixTimeMs, after);
  }
  EXPECT_EQ(reports[count - 1].status.dwCurrentState, SERVICE_STOPPED);
  DeleteService(sample);
  CloseServiceHandle(sample);
}

// Shutdown, power and session notifications come from the system alone: ControlService refuses
// them as undefined codes before it looks at the state; the manager's KvControlServiceEx, the
// system's stand-in, takes them to the service (here a stopped one, which is not active).
TEST_F(ScmErrorsTest, ControlServiceRefusesTheSystemsNotifications) {
  SC_HANDLE sample = Create(kSample, nullptr, SampleImage().c_str());
  ASSERT_NE(sample, nullptr) << GetLastError();
  SERVICE_STATUS status{};
  std::vector<ErrorCase> cases;
  // Beside the system's notifications stand codes outside the user range: 127 lies just below its
  // first code, 128, and 256 just above its last, 255.
  for (DWORD code : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_POWEREVENT,
                     SERVICE_CONTROL_SESSIONCHANGE, 11u, 127u, 256u}) {
    // code is captured by value, because the closures run in ExpectFailures after this loop has
    // ended and a reference would be left dangling.
    cases.push_back({"ControlService", [&, code] { return ControlService(sample, code, &status); },
                     ERROR_INVALID_PARAMETER});
  }
  // The same kind of code through the other call gets past the check of the code and fails on the
  // stopped state instead.
  for (DWORD code : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_POWEREVENT}) {
    cases.push_back({"KvControlServiceEx",
                     [&, code] { return KvControlServiceEx(sample, code, 0, &status, nullptr); },
                     ERROR_SERVICE_NOT_ACTIVE});
  }
  // A null handle is reported ahead of anything about the control code.
  cases.push_back({"a bad handle first", [&] { return ControlService(nullptr, 5, &status); },
                   ERROR_INVALID_HANDLE});
  ExpectFailures(cases);
  DeleteService(sample);
  CloseServiceHandle(sample);
}

// Follows one service through its refusals while it starts, while it runs and after it has been
// marked for deletion. The steps build on one another, so their order matters.
TEST_F(ScmErrorsTest, RunningServiceRefusalsAndMarkedForDelete) {
  SC_HANDLE sample = Create(kSample, nullptr, SampleImage().c_str());
  ASSERT_NE(sample, nullptr);
  // Two entries parted by a null. The sample then accepts stop alone among the controls, and stays
  // start pending for about a second, so that the first control below finds it in that state.
  ASSERT_TRUE(
      KvChangeServiceEnvironment(sample, L"KV_SAMPLE_ACCEPT=0x1\0KV_SAMPLE_PENDING_MS=1000\0"));
  ASSERT_TRUE(StartServiceW(sample, 0, nullptr)) << GetLastError();
  SERVICE_STATUS status{};
  DWORD handlerResult = 0;

  // Still start pending with nothing accepted: even user codes cannot go in yet.
  SetLastError(0);
  EXPECT_FALSE(ControlService(sample, 128, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  // The call failed and still filled in the status, so a caller can see why the control was not
  // taken.
  EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);

  // From here on refusals come from the accepted set, not from the pending state, so the running
  // state is asserted first.
  ASSERT_EQ(WaitForState(sample, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
  ExpectFailures({
      {"start again", [&] { return StartServiceW(sample, 0, nullptr) != FALSE; },
       ERROR_SERVICE_ALREADY_RUNNING},
      {"pause outside the accepted set",
       [&] { return ControlService(sample, SERVICE_CONTROL_PAUSE, &status) != FALSE; },
       ERROR_INVALID_SERVICE_CONTROL},
      {"power event outside the accepted set",
       [&] {
         // The system's own route is bound by the accepted set as well: it does not force a
         // control on a service that has not asked for it.
         return KvControlServiceEx(sample, SERVICE_CONTROL_POWEREVENT, 0, &status, nullptr) !=
                FALSE;
       },
       ERROR_INVALID_SERVICE_CONTROL},
  });
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING) << "a refused control still reports the status";

  // A user code needs no entry in the accepted set. The call succeeds because the control was
  // delivered; what the handler answered comes back separately, and an error there does not make
  // the call fail.
  EXPECT_TRUE(KvControlServiceEx(sample, 200, 0, &status, &handlerResult));
  EXPECT_EQ(handlerResult, static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));

  // Deleting a running service marks it and leaves it running; the stop below still goes through.
  ASSERT_TRUE(DeleteService(sample));
  ExpectFailures({
      {"delete a marked service", [&] { return DeleteService(sample) != FALSE; },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"create over a marked service",
       [&] { return Create(kSample, nullptr, L"/bin/true") != nullptr; },
       ERROR_SERVICE_MARKED_FOR_DELETE},
  });
  EXPECT_TRUE(ControlService(sample, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
  // Stopped, and still held by this handle.
  EXPECT_TRUE(Opens(kSample));
  // Both conditions are now met, the service stopped and its last handle closed, and the name
  // disappears.
  CloseServiceHandle(sample);
  SetLastError(0);
  EXPECT_FALSE(Opens(kSample));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace

namespace {

// The calls `sc qc`, `sc config`, `sc query` and `sc queryex` stand on.
class ScmQueryApiTest : public ScmErrorsTest {};

// Reads a service's configuration with the usual two calls, one for the size and one for the data,
// then tries changes that must be refused, and last changes that must be kept.
TEST_F(ScmQueryApiTest, QueryServiceConfigGivesTheRecordAndChangeServiceConfigChangesIt) {
  SC_HANDLE sample = Create(kSample, L"Sample", SampleImage().c_str());
  ASSERT_NE(sample, nullptr) << GetLastError();
  DWORD needed = 0;
  // With no buffer the call fails and gives the size needed through the last argument.
  EXPECT_FALSE(QueryServiceConfigW(sample, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The strings that the structure points to lie in the same buffer behind it, so the size must
  // exceed that of the structure alone.
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  // One byte short fails as well, and needed has to come back unchanged in value, since the next
  // call relies on it for the buffer's length.
  EXPECT_FALSE(QueryServiceConfigW(sample, config, needed - 1, &needed));
  ASSERT_TRUE(QueryServiceConfigW(sample, config, needed, &needed)) << GetLastError();
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(std::wstring(config->lpBinaryPathName), SampleImage());
  EXPECT_EQ(std::wstring(config->lpDisplayName), L"Sample");
  // The service was created with no account, which is read back as LocalSystem.
  EXPECT_EQ(std::wstring(config->lpServiceStartName), L"LocalSystem");

  // A second service, whose name is then offered in other letter case as a display name for the
  // first.
  SC_HANDLE other = Create(L"KvOther", nullptr, L"/bin/true");
  ASSERT_NE(other, nullptr);
  ExpectFailures({
      {"another service's name as display name",
       [&] {
         // Names and display names share one space: a display name may not be another service's
         // name, even though that service was given no display name.
         return ChangeServiceConfigW(sample, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, L"kvother") != FALSE;
       },
       ERROR_DUPLICATE_SERVICE_NAME},
      {"a boot start",
       [&] {
         // The same rule as on creation: a change cannot bring in a start type that creation
         // refuses.
         return ChangeServiceConfigW(sample, SERVICE_NO_CHANGE, SERVICE_BOOT_START,
                                     SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr) != FALSE;
       },
       ERROR_INVALID_PARAMETER},
      {"an empty image path",
       [&] {
         return ChangeServiceConfigW(sample, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, L"", nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr) != FALSE;
       },
       ERROR_INVALID_PARAMETER},
      {"a tag, which only drivers have",
       [&] {
         // Asking for a tag is done by passing somewhere to store it; the pointer alone is enough
         // for the refusal.
         DWORD tag = 0;
         return ChangeServiceConfigW(sample, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, nullptr, nullptr, &tag, nullptr, nullptr,
                                     nullptr, nullptr) != FALSE;
       },
       ERROR_INVALID_PARAMETER},
      {"dependencies, which this manager keeps none of",
       [&] {
         return ChangeServiceConfigW(sample, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, L"Other\0",
                                     nullptr, nullptr, nullptr) != FALSE;
       },
       ERROR_INVALID_PARAMETER},
      {"a load-order group, which this manager keeps none of",
       [&] {
         return ChangeServiceConfigW(sample, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, nullptr, L"Group", nullptr, nullptr,
                                     nullptr, nullptr, nullptr) != FALSE;
       },
       ERROR_INVALID_PARAMETER},
      {"a type, which this manager cannot change",
       [&] {
         // Even another Win32 type is refused: SERVICE_NO_CHANGE is what the accepted calls below
         // pass for the type.
         return ChangeServiceConfigW(sample, SERVICE_WIN32_SHARE_PROCESS, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr) != FALSE;
       },
       ERROR_INVALID_PARAMETER},
  });
  // Image and display name are sent again in each round. From the second round on the service
  // already has the display name Changed, so its own name must not count as a duplicate.
  for (DWORD start : {SERVICE_AUTO_START, SERVICE_DISABLED, SERVICE_DEMAND_START}) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(ChangeServiceConfigW(sample, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE,
                                     L"/bin/changed", nullptr, nullptr, nullptr, nullptr, nullptr,
                                     L"Changed"))
        << GetLastError();
    std::vector<BYTE> changed(4096);
    // config now points into this round's buffer, whose strings are read before the buffer goes at
    // the end of the round.
    config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(changed.data());
    ASSERT_TRUE(QueryServiceConfigW(sample, config, 4096, &needed)) << GetLastError();
    EXPECT_EQ(config->dwStartType, start);
    EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"/bin/changed");
    EXPECT_EQ(std::wstring(config->lpDisplayName), L"Changed");
  }
  DeleteService(other);
  CloseServiceHandle(other);
  DeleteService(sample);
  CloseServiceHandle(sample);
}

// An account change is taken as CreateServiceW takes one: LocalSystem, named as Windows names it,
// with or without a password, or a password alone; any other account is refused and nothing of
// the call changes.
TEST_F(ScmQueryApiTest, ChangeServiceConfigTakesLocalSystemAndRefusesOtherAccounts) {
  SC_HANDLE sample = Create(kSample, L"Sample", SampleImage().c_str());
  ASSERT_NE(sample, nullptr) << GetLastError();
  // Passes account, password and display name and leaves the other settings alone through
  // SERVICE_NO_CHANGE and null pointers.
  auto change = [&](const wchar_t* account, const wchar_t* password, const wchar_t* display) {
    SetLastError(16962);
    return ChangeServiceConfigW(sample, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                nullptr, nullptr, nullptr, nullptr, account, password, display);
  };
  // Gives display name and account as one string, such as Sample|LocalSystem, so a single
  // comparison covers both; a failed query gives a question mark, which matches no expected value.
  auto displayName = [&] {
    std::vector<BYTE> buffer(4096);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    DWORD needed = 0;
    if (!QueryServiceConfigW(sample, config, 4096, &needed)) return std::wstring(L"?");
    return std::wstring(config->lpDisplayName) + L"|" + config->lpServiceStartName;
  };
  // The display name in this call would be acceptable alone. Finding the old one afterwards shows
  // that the refusal was made before anything was stored.
  EXPECT_FALSE(change(L".\\someone", L"secret", L"Not Taken"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_ACCOUNT));
  EXPECT_EQ(displayName(), L"Sample|LocalSystem");
  // Each row also sets a new display name, which proves that the call took effect: the account
  // reads LocalSystem both before and after.
  struct Taken {
    const wchar_t* account;
    const wchar_t* password;
    const wchar_t* display;
  } taken[] = {{L"LocalSystem", L"", L"First"},
               {L".\\localsystem", L"ignored", L"Second"},
               {nullptr, L"ignored", L"Third"}};
  for (const Taken& row : taken) {
    SCOPED_TRACE(testing::Message() << row.display);
    EXPECT_TRUE(change(row.account, row.password, row.display)) << GetLastError();
    EXPECT_EQ(displayName(), std::wstring(row.display) + L"|LocalSystem");
  }
  DeleteService(sample);
  CloseServiceHandle(sample);
}

TEST_F(ScmQueryApiTest, EnumServicesStatusListsByStateAndAsksForRoom) {
  SC_HANDLE sample = Create(kSample, L"Sample", SampleImage().c_str());
  SC_HANDLE other = Create(L"KvOther", L"Other", L"/bin/true");
  ASSERT_NE(sample, nullptr);
  ASSERT_NE(other, nullptr);
  // Lists the services in the given state as name/display/state, in the order the manager returns
  // them. The first call has no buffer: it succeeds when nothing matches and otherwise asks for
  // room; the second fetches the entries.
  auto list = [&](DWORD state) {
    // resume starts at a value other than 0, so the check below can tell that the call set it.
    DWORD needed = 0, count = 0, resume = 7;
    std::vector<std::wstring> names;
    if (EnumServicesStatusW(manager_, SERVICE_WIN32, state, nullptr, 0, &needed, &count, &resume)) {
      EXPECT_EQ(count, 0u);
      return names;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(resume, 0u);
    std::vector<BYTE> buffer(needed);
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer.data());
    // The buffer has exactly the size that the first call asked for, so this also checks that the
    // size is enough.
    EXPECT_TRUE(EnumServicesStatusW(manager_, SERVICE_WIN32, state, entries, needed, &needed,
                                    &count, nullptr))
        << GetLastError();
    for (DWORD i = 0; i < count; ++i) {
      names.push_back(std::wstring(entries[i].lpServiceName) + L"/" + entries[i].lpDisplayName +
                      L"/" + std::to_wstring(entries[i].ServiceStatus.dwCurrentState));
    }
    return names;
  };
  using Names = std::vector<std::wstring>;
  // State 1 is stopped and 4 is running. KvOther comes first although it was created second.
  EXPECT_EQ(list(SERVICE_STATE_ALL), (Names{L"KvOther/Other/1", L"KvSample/Sample/1"}));
  EXPECT_EQ(list(SERVICE_ACTIVE), Names{});
  ASSERT_TRUE(StartServiceW(sample, 0, nullptr)) << GetLastError();
  // Waits for the running state, as the entry is compared with its state number and a start still
  // pending would not match.
  WaitForState(sample, SERVICE_RUNNING);
  EXPECT_EQ(list(SERVICE_ACTIVE), Names{L"KvSample/Sample/4"});
  EXPECT_EQ(list(SERVICE_INACTIVE), Names{L"KvOther/Other/1"});

  SERVICE_STATUS_PROCESS full{};
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceStatusEx(sample, SC_STATUS_PROCESS_INFO, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The size needed is that of the structure itself: unlike the configuration, it carries no
  // strings behind it.
  EXPECT_EQ(needed, sizeof full);
  // The buffer is large enough, so the unknown information level is the one thing wrong.
  EXPECT_FALSE(
      QueryServiceStatusEx(sample, 1, reinterpret_cast<LPBYTE>(&full), sizeof full, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  ASSERT_TRUE(QueryServiceStatusEx(sample, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full),
                                   sizeof full, &needed));
  EXPECT_EQ(full.dwCurrentState, SERVICE_RUNNING);
  // The process id must be that of the sample itself, as the test root finds it, and not that of
  // its monitor.
  EXPECT_EQ(static_cast<pid_t>(full.dwProcessId), root_.SamplePid());
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(sample, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
  ASSERT_TRUE(QueryServiceStatusEx(sample, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full),
                                   sizeof full, &needed));
  // A stopped service has no process, and the id of the ended one must not linger, since the
  // system may give that number to another process.
  EXPECT_EQ(full.dwProcessId, 0u);
  ExpectFailures({
      {"no state asked for",
       [&] {
         // The counters are supplied, so the missing state filter and not a null pointer is what
         // gets refused.
         DWORD n = 0, c = 0;
         return EnumServicesStatusW(manager_, SERVICE_WIN32, 0, nullptr, 0, &n, &c, nullptr) !=
                FALSE;
       },
       ERROR_INVALID_PARAMETER},
      {"a driver type",
       [&] {
         // The state filter is a good one here, which leaves the driver type as the reason.
         DWORD n = 0, c = 0;
         return EnumServicesStatusW(manager_, SERVICE_KERNEL_DRIVER, SERVICE_STATE_ALL, nullptr, 0,
                                    &n, &c, nullptr) != FALSE;
       },
       ERROR_INVALID_PARAMETER},
  });
  DeleteService(other);
  CloseServiceHandle(other);
  DeleteService(sample);
  CloseServiceHandle(sample);
}

}  // namespace
