// The Transmit module's IService against a private service-manager root: the factory, install
// and removal, start and stop with their waits, and event reporting as `sc events` prints it.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/Transmit/TransmitErrors.h"
#include "framework/ComponentInterfaces.h"
#include "platform/eventlog/EventsVerb.h"
#include "tests/system/ScmTestRoot.h"

namespace {

// Exercises the module's service interface through the same path a client takes: load the library,
// ask its factory for a creator, take the interface from it and release the creator. The fixture
// gives each test a fresh interface and its own manager root, and ends by waiting until no service
// process is left. Failed calls are checked by result code and thread last error together. States
// are read through a second manager handle and events through the printed log, so the interface's
// own answers are not the sole evidence.
KvCreateObjectFn TransmitFactory() {
  static KvCreateObjectFn factory = [] {
    HMODULE module = LoadLibraryA(KV_TRANSMIT_MODULE);
    EXPECT_NE(module, nullptr) << GetLastError();
    FARPROC address = module != nullptr ? GetProcAddress(module, KvCreateObjectName) : nullptr;
    return reinterpret_cast<KvCreateObjectFn>(reinterpret_cast<void*>(address));
  }();
  return factory;
}

// Returns null when the factory refuses or the creator is of another type. The creator is released
// on both outcomes of the cast, and the interface stays usable after that, so the caller owes one
// Release on the interface alone.
IService* NewService() {
  IKvCreator* creator = nullptr;
  if (TransmitFactory()(KvCreatorVersion, ServiceInterfaceId, &creator) != 0) return nullptr;
  auto* typed = dynamic_cast<CKvBaseCreator<IService>*>(creator);
  IService* service = typed != nullptr ? typed->GetInterface() : nullptr;
  creator->Release();
  return service;
}

// What `sc events` prints for the current root.
std::string EventsVerbOutput() {
  ::testing::internal::CaptureStdout();
  // Nothing may return between starting and ending the capture, or later output would stay
  // swallowed. The status is therefore checked after the captured text has been taken.
  const int status = kv::eventlog::RunEventsVerb(0, nullptr);
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  return output;
}

// The code and the last error a failed call left, checked together.
void ExpectFailure(ResultCode code, TransmitError number, DWORD win32Error) {
  // The failing call must be the argument itself, with no other system call between it and this
  // function, because the last error is read here only after the three code checks. Flags must be
  // zero: these are plain local failures.
  EXPECT_EQ(ModuleOf(code), TransmitModuleId);
  EXPECT_EQ(FlagsOf(code), 0u);
  EXPECT_EQ(NumberOf(code), static_cast<std::uint32_t>(number));
  EXPECT_EQ(GetLastError(), win32Error);
}

constexpr const wchar_t* kName = L"KvTransmitSample";

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sample service takes its settings from the environment, so the name is set and a mode
    // left over from elsewhere is cleared before a test can start it.
    setenv("KV_SAMPLE_NAME", "KvTransmitSample", 1);
    unsetenv("KV_SAMPLE_MODE");
    service_ = NewService();
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    if (service_ != nullptr) service_->Release();
    // Waits up to ten seconds while root_ still exists; members are destroyed only after TearDown,
    // so a service process does not lose its root while it is ending.
    EXPECT_TRUE(root_.WaitUntilNothingRuns(10000));
  }
  ResultCode InstallSample() {
    return service_->Install(kName, L"Transmit Sample", sampleImage_.c_str(), L"A sample service");
  }
  // Asks the manager directly instead of going through service_. It returns 0 when the service
  // can't be opened or queried, which no real state equals, as SERVICE_STOPPED is 1. The query
  // does not wait, so a test sees the state at that moment.
  DWORD CurrentState() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, kName, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    if (service == nullptr || !QueryServiceStatus(service, &status)) status.dwCurrentState = 0;
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return status.dwCurrentState;
  }

  // Declared before the other members and built before SetUp runs, so the private root is in place
  // when the interface is created.
  ScmTestRoot root_;
  std::wstring sampleImage_ = [] {
    const std::string path = KV_SAMPLE_SERVICE;
    return std::wstring(path.begin(), path.end());
  }();
  IService* service_ = nullptr;
};

TEST(TransmitModule, ServesIServiceAndRefusesTheRest) {
  KvCreateObjectFn create = TransmitFactory();
  ASSERT_NE(create, nullptr);
  IKvCreator* creator = nullptr;
  const struct {
    const char* what;
    std::uint32_t version, id;
    bool withOut;
    TransmitError number;
  } refusals[] = {
      {"wrong version", 0x00020000, ServiceInterfaceId, true, TransmitErrBadArgument},
      {"no out pointer", KvCreatorVersion, ServiceInterfaceId, false, TransmitErrBadArgument},
      {"unknown id", KvCreatorVersion, 0x1234, true, TransmitErrUnknownInterface},
      {"another module's id", KvCreatorVersion, LogInterfaceId, true, TransmitErrUnknownInterface},
  };
  // Each row spoils one argument and leaves the others valid, so the expected number can come from
  // that argument alone. The shared creator pointer starts null and must still be null after each
  // refusal.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    const std::uint32_t code = create(r.version, r.id, r.withOut ? &creator : nullptr);
    EXPECT_EQ(ModuleOf(code), TransmitModuleId);
    EXPECT_EQ(NumberOf(code), static_cast<std::uint32_t>(r.number));
    EXPECT_EQ(creator, nullptr);
  }
  ASSERT_EQ(create(KvCreatorVersion, ServiceInterfaceId, &creator), 0u);
  auto* typed = dynamic_cast<CKvBaseCreator<IService>*>(creator);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->GetInterfaceId(), ServiceInterfaceId);
  IService* service = typed->GetInterface();
  creator->Release();
  ASSERT_NE(service, nullptr);
  service->Release();
}

TEST_F(ServiceControlTest, InstallsAndRemovesOnce) {
  // Clears the thread's last error so that the value checked next must come from IsInstalled and
  // not from an earlier call.
  SetLastError(0);
  ExpectFailure(service_->IsInstalled(kName), TransmitErrServiceMissing,
                ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_EQ(InstallSample(), 0u);
  EXPECT_EQ(service_->IsInstalled(kName), 0u);
  EXPECT_EQ(CurrentState(), SERVICE_STOPPED);
  // The second install must fail without harming the first: the Uninstall that follows still finds
  // a service to remove, and only the one after it reports the service missing.
  ExpectFailure(InstallSample(), TransmitErrServiceExists, ERROR_SERVICE_EXISTS);
  EXPECT_EQ(service_->Uninstall(kName), 0u);
  ExpectFailure(service_->IsInstalled(kName), TransmitErrServiceMissing,
                ERROR_SERVICE_DOES_NOT_EXIST);
  ExpectFailure(service_->Uninstall(kName), TransmitErrServiceMissing,
                ERROR_SERVICE_DOES_NOT_EXIST);
}

// Marked for delete and held open, the service still opens but is no longer installed: a new
// install is refused with the same code, until the last handle has closed.
TEST_F(ServiceControlTest, ServiceMarkedForDeleteIsNotInstalled) {
  ASSERT_EQ(InstallSample(), 0u);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE held = OpenServiceW(manager, kName, SERVICE_QUERY_STATUS);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(service_->Uninstall(kName), 0u);
  SetLastError(0);
  ExpectFailure(service_->IsInstalled(kName), TransmitErrMarkedForDelete,
                ERROR_SERVICE_MARKED_FOR_DELETE);
  ExpectFailure(InstallSample(), TransmitErrMarkedForDelete, ERROR_SERVICE_MARKED_FOR_DELETE);
  CloseServiceHandle(held);
  CloseServiceHandle(manager);
  ExpectFailure(service_->IsInstalled(kName), TransmitErrServiceMissing,
                ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceControlTest, BadArgumentsAreRefused) {
  // The calls run in order while the array is filled, before any check, so only their codes can be
  // compared; the last error would belong to the final call. Null and empty names must give the
  // same error number.
  const ResultCode codes[] = {
      service_->IsInstalled(nullptr),
      service_->IsInstalled(L""),
      service_->Install(kName, L"d", nullptr, L"x"),
      service_->Install(nullptr, L"d", sampleImage_.c_str(), L"x"),
      service_->Uninstall(L""),
      service_->Start(nullptr),
      service_->Stop(L""),
      service_->OpenEventLog(nullptr),
  };
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    SCOPED_TRACE(i);
    // The traced index tells which call failed: 2, for example, is the Install with a null image
    // path.
    EXPECT_EQ(ModuleOf(codes[i]), TransmitModuleId);
    EXPECT_EQ(NumberOf(codes[i]), static_cast<std::uint32_t>(TransmitErrBadArgument));
  }
}

TEST_F(ServiceControlTest, StartsAndStopsWaitingForTheState) {
  ASSERT_EQ(InstallSample(), 0u);
  ASSERT_EQ(service_->Start(kName), 0u);
  // The state is read once, with no polling, so this passes only if Start returns after the
  // service has reached running. The check after Stop relies on the same rule for stopped.
  EXPECT_EQ(CurrentState(), SERVICE_RUNNING);
  ExpectFailure(service_->Start(kName), TransmitErrAlreadyRunning, ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_EQ(service_->Stop(kName), 0u);
  EXPECT_EQ(CurrentState(), SERVICE_STOPPED);
  ExpectFailure(service_->Stop(kName), TransmitErrNotActive, ERROR_SERVICE_NOT_ACTIVE);
  ExpectFailure(service_->Start(L"KvNoSuchService"), TransmitErrServiceMissing,
                ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(service_->Uninstall(kName), 0u);
}

TEST_F(ServiceControlTest, UninstallStopsARunningService) {
  ASSERT_EQ(InstallSample(), 0u);
  ASSERT_EQ(service_->Start(kName), 0u);
  // No Stop comes first: Uninstall has to end the running process itself as well as remove the
  // entry.
  EXPECT_EQ(service_->Uninstall(kName), 0u);
  EXPECT_TRUE(root_.WaitUntilNothingRuns(10000));
  ExpectFailure(service_->IsInstalled(kName), TransmitErrServiceMissing,
                ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceControlTest, UnusableRootFailsWithTheManagersError) {
  // Puts the root beneath a path that the next lines create as a regular file, so it can't be a
  // directory. service_ already exists, so the calls must look the root up when they run.
  setenv("KV_SCM_ROOT", (root_.dir() + "/sample.pid-is-no-dir/root").c_str(), 1);
  FILE* file = fopen((root_.dir() + "/sample.pid-is-no-dir").c_str(), "w");
  fclose(file);
  ExpectFailure(InstallSample(), TransmitErrSystemCall, ERROR_DIRECTORY);
  // A manager that can't be reached must not be reported as a missing service, although both mean
  // the service was not found.
  ExpectFailure(service_->IsInstalled(kName), TransmitErrSystemCall, ERROR_DIRECTORY);
  // Restores the root for TearDown and for whatever runs after this test.
  setenv("KV_SCM_ROOT", root_.root().c_str(), 1);
}

TEST_F(ServiceControlTest, ReportsEventsUnderTheServiceName) {
  service_->ReportEvent(EVENTLOG_INFORMATION_TYPE, 105, nullptr, 0, 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ASSERT_EQ(service_->OpenEventLog(kName), 0u);
  service_->ReportEvent(EVENTLOG_INFORMATION_TYPE, 100, kName, 0, 0);
  service_->ReportEvent(EVENTLOG_ERROR_TYPE, 106, nullptr, 0, 0);
  // Opening again replaces the source; reports go on under the same name.
  ASSERT_EQ(service_->OpenEventLog(kName), 0u);
  service_->ReportEvent(EVENTLOG_ERROR_TYPE, 107, L"0x1c706110", 0, 0);

  std::string events = EventsVerbOutput();
  const char* expected[] = {
      " source=KvTransmitSample type=information id=100 text=\"The KvTransmitSample service was "
      "installed.\"\n",
      " source=KvTransmitSample type=error id=106 text=\"The service received an unsupported "
      "request.\"\n",
      " source=KvTransmitSample type=error id=107 text=\"Debug: 0x1c706110\"\n",
  };
  std::size_t at = 0;
  for (const char* line : expected) {
    SCOPED_TRACE(line);
    ASSERT_EQ(events.compare(at, 5, "time="), 0) << events;
    at = events.find(' ', at);
    ASSERT_EQ(events.compare(at, std::string(line).size(), line), 0) << events;
    at += std::string(line).size();
  }
  EXPECT_EQ(at, events.size()) << events;
}

TEST_F(ServiceControlTest, ReportsFromManyThreadsWhileTheLogIsReopened) {
  ASSERT_EQ(service_->OpenEventLog(kName), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 50; ++i)
        service_->ReportEvent(EVENTLOG_INFORMATION_TYPE, 105, nullptr, 0, 0);
    });
  }
  // Reopens the log from the main thread while four others report through the same interface, so a
  // report may meet the source just as it is being replaced.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(service_->OpenEventLog(kName), 0u);
  for (std::thread& thread : threads) thread.join();
  const std::string events = EventsVerbOutput();
  std::size_t lines = 0;
  // Stepping one character past each hit keeps find from returning the same one again. Four
  // threads with 50 reports each must give 200 lines, so a report lost during a reopen shows up as
  // a lower count.
  for (std::size_t at = 0;
       (at = events.find("id=105 text=\"The service was started.\"\n", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 200u);
}

}  // namespace
