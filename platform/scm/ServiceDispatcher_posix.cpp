// POSIX host: the service process's side of the manager. The monitor that started the process
// left a SOCK_SEQPACKET channel in its environment; status reports go out on it in the order
// they are made and controls come in on it, one at a time.
//
// One service per process, as SERVICE_WIN32_OWN_PROCESS: the dispatcher state is process-wide,
// the service is the one the manager started (KV_SCM_SERVICE), and, as Windows does for such a
// service, the name in the table and the name given to RegisterServiceCtrlHandlerExW are not
// checked.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/HandleTable.h"
#include "platform/posix/PeerCredentials.h"
#include "platform/posix/WideText.h"
#include "platform/scm/MonitorProtocol.h"
#include "platform/scm/ServiceName.h"

namespace kv::scm {
namespace {

class ServiceStatusObject : public platform::KernelObject {
 public:
  ServiceStatusObject() : KernelObject(platform::ObjectKind::Service) {}
};

struct Dispatcher {
  std::mutex mutex;
  bool started = false;
  int channel = -1;
  int wake = -1;
  std::wstring serviceName;
  std::vector<std::wstring> arguments;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  bool stopped = false;
  bool mainReturned = false;
};

Dispatcher& TheDispatcher() {
  static Dispatcher dispatcher;
  return dispatcher;
}

// -1 unless the environment names a channel socket whose peer is a trusted monitor.
int ChannelFromEnvironment() {
  const char* text = getenv(kChannelVariable);
  if (text == nullptr || text[0] == '\0') return -1;
  char* end = nullptr;
  long fd = strtol(text, &end, 10);
  if (*end != '\0' || fd < 0 || fd > 1 << 20) return -1;
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
      type != SOCK_SEQPACKET || !platform::PeerIsThisUserOrRoot(static_cast<int>(fd))) {
    return -1;
  }
  // Programs this service starts are not services of this monitor.
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

bool SendToMonitor(int channel, const ChannelMessage& message) {
  return send(channel, &message, sizeof message, MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof message);
}

ChannelMessage MakeMessage(uint32_t type) {
  ChannelMessage message{};
  message.magic = kProtocolMagic;
  message.type = type;
  return message;
}

// The monitor's first packet: the start arguments, which follow the service name in argv.
bool ReceiveArguments(int channel, std::vector<std::wstring>* arguments) {
  std::vector<char> packet(sizeof(ChannelMessage) + kMaxArgumentBytes);
  ssize_t got;
  do {
    got = recv(channel, packet.data(), packet.size(), 0);
  } while (got < 0 && errno == EINTR);
  ChannelMessage header{};
  if (got < static_cast<ssize_t>(sizeof header)) return false;
  memcpy(&header, packet.data(), sizeof header);
  if (header.magic != kProtocolMagic || header.type != kChannelArguments) return false;
  size_t at = sizeof header;
  for (uint32_t i = 0; i < header.value && at < static_cast<size_t>(got); ++i) {
    const char* text = packet.data() + at;
    size_t length = strnlen(text, static_cast<size_t>(got) - at);
    arguments->push_back(platform::FromUtf8(std::string(text, length)));
    at += length + 1;
  }
  return true;
}

// The service's name as the manager knows it, which is what its main function receives.
std::wstring ServiceNameFromEnvironment(const wchar_t* fallback) {
  const char* text = getenv(kServiceVariable);
  return text != nullptr && text[0] != '\0' ? platform::FromUtf8(text) : std::wstring(fallback);
}

void Wake(const Dispatcher& dispatcher) {
  uint64_t one = 1;
  if (write(dispatcher.wake, &one, sizeof one) < 0) {
    // The counter cannot overflow in practice; a failed wake only delays the next check.
  }
}

bool DispatcherDone(Dispatcher& dispatcher) {
  std::lock_guard<std::mutex> lock(dispatcher.mutex);
  // A main function that returned without registering a handler can never report again.
  return dispatcher.mainReturned && (dispatcher.stopped || dispatcher.handler == nullptr);
}

// Runs one control through the handler on this thread; false when the channel has closed.
bool ServeOneControl(Dispatcher& dispatcher) {
  ChannelMessage message{};
  ssize_t got = recv(dispatcher.channel, &message, sizeof message, 0);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  if (got != static_cast<ssize_t>(sizeof message) || message.magic != kProtocolMagic ||
      message.type != kChannelControl) {
    return true;
  }
  LPHANDLER_FUNCTION_EX handler;
  LPVOID context;
  {
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    handler = dispatcher.handler;
    context = dispatcher.context;
  }
  ChannelMessage result = MakeMessage(kChannelControlResult);
  result.sequence = message.sequence;
  result.value = handler != nullptr ? handler(message.control, message.eventType, nullptr, context)
                                    : static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED);
  std::lock_guard<std::mutex> lock(dispatcher.mutex);
  return SendToMonitor(dispatcher.channel, result);
}

// The manager went away under a running service (its monitor was killed): the service is told
// to stop, as by the manager, and takes its own road down; its reports go nowhere now. Returns
// once the main function has returned, or at once when no handler was ever registered.
void StopWithoutManager(Dispatcher& dispatcher) {
  LPHANDLER_FUNCTION_EX handler;
  LPVOID context;
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    if (dispatcher.mainReturned || dispatcher.handler == nullptr) return;
    handler = dispatcher.handler;
    context = dispatcher.context;
    stopped = dispatcher.stopped;
  }
  // A service that reported its stop is on its way out: its main function is waited for, not
  // left behind.
  if (!stopped) handler(SERVICE_CONTROL_STOP, 0, nullptr, context);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(dispatcher.mutex);
      if (dispatcher.mainReturned) return;
    }
    pollfd wake = {dispatcher.wake, POLLIN, 0};
    if (poll(&wake, 1, -1) > 0) {
      uint64_t count = 0;
      if (read(dispatcher.wake, &count, sizeof count) < 0) {
        // Non-blocking: nothing to reset.
      }
    }
  }
}

}  // namespace
}  // namespace kv::scm

using namespace kv::scm;

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  if (lpServiceStartTable == nullptr || lpServiceStartTable[0].lpServiceName == nullptr ||
      lpServiceStartTable[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int channel = ChannelFromEnvironment();
  if (channel < 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  Dispatcher& dispatcher = TheDispatcher();
  {
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    if (dispatcher.started) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    dispatcher.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (dispatcher.wake < 0) {
      kv::platform::SetLastErrorFromErrno();
      return FALSE;
    }
    dispatcher.started = true;
    dispatcher.channel = channel;
    dispatcher.serviceName = ServiceNameFromEnvironment(lpServiceStartTable[0].lpServiceName);
    if (!ReceiveArguments(channel, &dispatcher.arguments)) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    ChannelMessage hello = MakeMessage(kChannelHello);
    hello.value = static_cast<uint32_t>(getpid());
    if (!SendToMonitor(channel, hello)) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
  }

  LPSERVICE_MAIN_FUNCTIONW serviceMain = lpServiceStartTable[0].lpServiceProc;
  std::thread mainThread([&dispatcher, serviceMain] {
    // argv[0] is the service's name, then the start arguments; they live as long as the
    // main function runs.
    std::vector<std::wstring> strings = {dispatcher.serviceName};
    strings.insert(strings.end(), dispatcher.arguments.begin(), dispatcher.arguments.end());
    std::vector<LPWSTR> argv;
    for (std::wstring& text : strings) argv.push_back(text.data());
    argv.push_back(nullptr);
    serviceMain(static_cast<DWORD>(strings.size()), argv.data());
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    dispatcher.mainReturned = true;
    Wake(dispatcher);
  });

  bool channelOpen = true;
  while (channelOpen && !DispatcherDone(dispatcher)) {
    pollfd fds[2] = {{dispatcher.channel, POLLIN, 0}, {dispatcher.wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      if (read(dispatcher.wake, &count, sizeof count) < 0) {
        // Non-blocking: nothing to reset.
      }
    }
    if (fds[0].revents != 0) channelOpen = ServeOneControl(dispatcher);
  }
  if (!channelOpen) StopWithoutManager(dispatcher);
  bool mainReturned;
  {
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    mainReturned = dispatcher.mainReturned;
  }
  if (mainReturned) {
    mainThread.join();
    return TRUE;
  }
  // A service main function that never registered a handler cannot be told to stop.
  mainThread.detach();
  SetLastError(ERROR_BROKEN_PIPE);
  return FALSE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                    LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) {
  if (lpHandlerProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Dispatcher& dispatcher = TheDispatcher();
  std::lock_guard<std::mutex> lock(dispatcher.mutex);
  if (!dispatcher.started || lpServiceName == nullptr) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (dispatcher.statusHandle == nullptr) {
    // Lives as long as the process; a status handle is never closed, as on Windows.
    dispatcher.statusHandle = kv::platform::InsertHandle(std::make_shared<ServiceStatusObject>());
    if (dispatcher.statusHandle == nullptr) return nullptr;
  }
  dispatcher.handler = lpHandlerProc;
  dispatcher.context = lpContext;
  return dispatcher.statusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  auto object = std::dynamic_pointer_cast<ServiceStatusObject>(
      kv::platform::LookupHandle(hServiceStatus, kv::platform::ObjectKind::Service));
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpServiceStatus == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
      lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  Dispatcher& dispatcher = TheDispatcher();
  std::lock_guard<std::mutex> lock(dispatcher.mutex);
  // A service that has reported its stop is done, whether or not the manager still hears it.
  if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) {
    dispatcher.stopped = true;
    Wake(dispatcher);
  }
  ChannelMessage report = MakeMessage(kChannelStatus);
  report.status = *lpServiceStatus;
  if (!SendToMonitor(dispatcher.channel, report)) {
    kv::platform::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}
