// Internal to KvPlatform: the messages between callers of the service API, a service monitor
// and the service process. Both sockets are SOCK_SEQPACKET, so each message is one packet and
// packets arrive in the order they were sent.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/Win32.h"

namespace kv::scm {

constexpr uint32_t kProtocolMagic = 0x4B56534Du;

// Environment of a service process: the channel's descriptor and the service's name.
constexpr const char kChannelVariable[] = "KV_SCM_CHANNEL";
constexpr const char kServiceVariable[] = "KV_SCM_SERVICE";

// Callers to the monitor, over root/run/KEY.sock; one request, one reply per connection.
// kRequestEnd: the host is going down or a new start comes: end the service's process at once
// if it runs, give up a pending restart, and take no failure action.
enum : uint32_t { kRequestQuery = 1, kRequestControl = 2, kRequestEnd = 3 };
struct MonitorRequest {
  uint32_t magic;
  uint32_t op;
  uint32_t control;
  uint32_t eventType;
};
struct MonitorReply {
  uint32_t magic;
  uint32_t error;  // what ControlService fails with, 0 when the control was delivered
  SERVICE_STATUS status;
  uint32_t handlerResult;  // the handler's return value for a delivered control
  uint32_t recordsLost;    // status reports of this run not yet written to the root
  uint32_t processId;      // the service's process while it lives, else 0
};

// root/run/KEY.status: the run's latest status, rewritten in place on every report into space
// reserved when the run began, so that a full file system cannot take it. finished is set by
// the monitor's last write; a file without it belongs to a monitor that ended before it could
// record the end of the run.
struct StatusFile {
  SERVICE_STATUS status;
  uint32_t recordsLost;  // status reports of the run that never reached the history
  uint32_t finished;
};
// The history reports each run reserves room for; reports past them need free space.
constexpr size_t kReservedHistoryReports = 256;
// root/run/KEY.history holds whole KV_SERVICE_REPORTs. A report that would take it past this
// moves it to KEY.history.1 whole (replacing the one there) and starts a new one, as the
// results file is capped: a long run keeps its newest reports, in at most twice this.
constexpr size_t kHistoryCapBytes = size_t(1) << 20;

// Between the monitor and the service process, over the inherited channel.
enum : uint32_t {
  kChannelHello = 1,          // service -> monitor: the dispatcher has connected (value = pid)
  kChannelStatus = 2,         // service -> monitor: a SetServiceStatus report
  kChannelControlResult = 3,  // service -> monitor: the handler returned (value = its result)
  kChannelControl = 4,        // monitor -> service: call the handler
  // monitor -> service, the first packet: the start arguments after the header, as UTF-8
  // strings each ending in a null (value = their count).
  kChannelArguments = 5,
};
// The start arguments' bytes a StartServiceW may pass; more fail with ERROR_INVALID_PARAMETER.
constexpr size_t kMaxArgumentBytes = 32768;
struct ChannelMessage {
  uint32_t magic;
  uint32_t type;
  uint32_t sequence;  // pairs a control with its result
  uint32_t control;
  uint32_t eventType;
  uint32_t value;
  SERVICE_STATUS status;
};

// Bounds, in milliseconds, that Windows also uses for a start and for a control.
constexpr DWORD kStartTimeoutMs = 30000;
constexpr DWORD kControlTimeoutMs = 30000;
// How long a stopped service's process may linger before the monitor ends it.
constexpr DWORD kStoppedProcessGraceMs = 30000;

// The status a service has before it has reported anything.
SERVICE_STATUS InitialStatus(DWORD type);

// What QueryServiceStatus shows of a report, as the SCM does: the configured type, and no
// checkpoint or wait hint outside the pending states.
SERVICE_STATUS VisibleStatus(const SERVICE_STATUS& reported, DWORD configuredType);

// 0 when the control may go to the handler; else the error ControlService fails with.
DWORD ControlRefusal(const SERVICE_STATUS& status, DWORD control);

// Binds the socket address for path; false when the path does not fit.
bool FillSocketAddress(const std::string& path, void* address, unsigned* length);

}  // namespace kv::scm
