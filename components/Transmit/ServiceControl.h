// IService of the Transmit module: the agent's service registration, control and event log,
// over the service control manager (the POSIX service manager on POSIX hosts).
#pragma once

#include <mutex>

#include "framework/ComponentInterfaces.h"

namespace kv::transmit {

class ServiceControl final : public IService {
 public:
  ServiceControl() = default;
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  void Release() override;
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  // Success exactly when a service of that name is registered and not marked for delete; else
  // TransmitErrServiceMissing, TransmitErrMarkedForDelete (last error 1072) or the error of the
  // manager's connection.
  ResultCode IsInstalled(const wchar_t* serviceName) override;
  void Reserved5() override {}
  // An own-process service, started automatically, whose image is the quoted executable path,
  // with the description (and on Windows restart-on-failure actions). When a later step fails
  // the new service is deleted again, so an install is all or nothing.
  ResultCode Install(const wchar_t* serviceName, const wchar_t* displayName,
                     const wchar_t* executablePath, const wchar_t* description) override;
  // Stops a running service first (within the wait bound; a failed stop does not keep the
  // deletion from being asked for), then deletes it.
  ResultCode Uninstall(const wchar_t* serviceName) override;
  // Start returns once the service runs, Stop once it has stopped; either fails with
  // TransmitErrTimeout after kServiceWaitMilliseconds. Start fails with TransmitErrServiceStopped
  // when the service stops before it runs; the last error is then the service's exit code.
  ResultCode Start(const wchar_t* serviceName) override;
  ResultCode Stop(const wchar_t* serviceName) override;
  // Registers this process's executable as the message file of the event source serviceName,
  // then opens the source for ReportEvent. A failed registration is returned, but the source is
  // opened all the same, so that reports still reach the log (without their message text).
  ResultCode OpenEventLog(const wchar_t* serviceName) override;
  // One event with at most one insertion string; category and data are ignored. Safe from any
  // thread; without an open source nothing is written (last error ERROR_INVALID_HANDLE).
  void ReportEvent(std::uint32_t type, std::uint32_t messageId, const wchar_t* insertion,
                   std::uint32_t category, std::uint32_t dataSize) override;

 private:
  ~ServiceControl();

  std::mutex eventSourceLock_;
  HANDLE eventSource_ = nullptr;
};

}  // namespace kv::transmit
