// Internal to KvPlatform: the life of a service's process under its monitor: launched with the
// manager's environment, the service's own variables and the channel to the monitor, started in
// "/", reaped without a signal handler, ended when it must be.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/scm/MonitorProtocol.h"
#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {

class ServiceChild {
 public:
  ServiceChild() = default;
  ~ServiceChild() { CloseChannel(); }
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  // Starts the record's image with its output appended to outputPath; the start arguments are
  // the channel's first packet. 0 or a Win32 error (ERROR_FILE_NOT_FOUND for an empty image
  // path, ERROR_BAD_EXE_FORMAT for a file that is no program).
  DWORD Launch(const std::string& root, const ServiceRecord& record, const std::string& outputPath,
               const std::vector<std::string>& arguments);
  // True once the process has ended and been reaped (or there is none).
  bool Reaped();
  bool reaped() const { return reaped_; }
  // The process's id while it lives, else 0.
  uint32_t liveProcessId() const { return pid_ > 0 && !reaped_ ? static_cast<uint32_t>(pid_) : 0; }
  // Ends the process at once, if it runs.
  void Kill();

  // The monitor's end of the channel, -1 once the service has closed it.
  int channel() const { return channelFd_; }
  // Every whole message waiting on the channel, in order, to handle; the channel is closed when
  // the service's end has gone.
  template <class Handle>
  void ReadChannel(Handle handle) {
    ChannelMessage message{};
    while (channelFd_ >= 0 && NextMessage(&message)) handle(message);
  }
  // Sends one message; false when the service's end has gone.
  bool Send(const ChannelMessage& message);
  void CloseChannel();

 private:
  bool NextMessage(ChannelMessage* message);
  void SendArguments(const std::vector<std::string>& arguments);

  pid_t pid_ = -1;
  int channelFd_ = -1;
  bool reaped_ = false;
};

}  // namespace kv::scm
