// The one service object: what the service control manager knows of the agent, the handles and
// components of a run, and the flags that the handler and the run loop share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "agent/CommandsInFlight.h"
#include "agent/ReportLimiter.h"
#include "agent/TransmitCloser.h"
#include "framework/ComponentInterfaces.h"

enum class ActionOutcome;  // agent/ConsoleLine.h

struct Notification;

class Service {
 public:
  Service();
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // 0: this run starts as a service (pServiceCtl is set and its event log opened); 1: the run was
  // a command-line action or no IService could be had. Either way status.dwWin32ExitCode holds
  // the run's code on return.
  std::uint32_t ParseStandardArgs(const wchar_t* lpCmdLine);
  // Hands the service table to the dispatcher, which returns once the service has stopped.
  ResultCode StartDispatcher();

  // Sets the state, accepted controls and checkpoint, and reports them; one change at a time.
  void SetStatus(DWORD state);
  // Reports the block as it stands, serialised with every status change; returns the state
  // that was reported.
  DWORD ReportCurrentStatus();
  // Stores the run's result as the exit code of the stopped state to come.
  void SetExitCode(ResultCode code);
  BOOL Initialize();
  // The service body: returns when stopped or when it cannot start, with the relay's transports
  // closed (they deliver nothing more) but not yet released: ReleaseRelay does that.
  ResultCode Run();
  // Releases what Run left, after the stopped report: the relay's transports, whose release
  // joins their threads, and the thread that closed one of them.
  void ReleaseRelay();
  // Until the service main's last step, so that the process outlives what it does after the
  // stopped report.
  void BeginRun();
  void EndRun();
  void WaitForRunEnd();

  // Commands for the worker; each traces its own failure.
  ResultCode OnLogOn();
  ResultCode OnLogOut();
  ResultCode OnStartup();
  ResultCode OnShutDown();
  // Success means the worker has a task running.
  ResultCode IsHaveRunningTask();
  // Ends the commands' sends under way at once; once bRunning is 0 no command waits on the worker.
  void EndCommandsInFlight();
  // Sends one packet over a new Transmit connection; does not use the object.
  static ResultCode TransmitCmd(void* packet, std::uint32_t size, void* reply,
                                std::uint32_t* replySize);

  // The relay callback of both transports: forwards to the transport given as context.
  static ResultCode ReceiveData(void* context, const void* data, std::uint32_t size, void* reply,
                                std::uint32_t* replySize);

  wchar_t szServiceName[64];
  wchar_t szDisplayName[64];
  wchar_t szDescription[512];
  SERVICE_STATUS_HANDLE hServiceStatus;
  std::atomic<BOOL> bRunning;
  std::atomic<HANDLE> hStopEvent;
  // Read and written only under dispatchLock_; a query holds the transport (dispatchUsers_),
  // which is released only once none does, so a query never outlives it.
  ITransmit* pDispatch;
  IService* pServiceCtl;
  SERVICE_STATUS status;
  std::atomic<BOOL> bLoggedOnSent;
  // The relay's failure reports to the event log, held back when a peer fails request after
  // request.
  ReportLimiter relayFailureReports;

 private:
  ResultCode RunAction(const wchar_t* commandLine, std::uint32_t* runFlag, ActionOutcome* outcome);
  void ReportFailure(const wchar_t* commandLine, ResultCode code);
  ResultCode OpenRelay(ITransmit* transmit, ITransmit* dispatch);
  void WaitForStop();
  void LookForLoggedOnUser();
  void CloseRelay(ITransmit* transmit, bool transmitOpen, ITransmit* dispatch);
  void CloseSideBySide(ITransmit* transmit, bool transmitOpen, ITransmit* dispatch);
  void PublishDispatch(ITransmit* dispatch);
  ITransmit* HoldDispatch();
  void LetGoOfDispatch();
  void WaitUntilDispatchUnused();
  ResultCode Notify(const Notification& notification, ResultCode relayDown, std::atomic<BOOL>* once,
                    bool* endedByStop);
  // The start-up command; *endedByStop when the stop skipped it or cut it short.
  ResultCode OnStartup(bool* endedByStop);
  bool RelayUp();

  std::mutex statusLock_;
  std::mutex dispatchLock_;
  std::condition_variable dispatchUnused_;
  int dispatchUsers_ = 0;
  CommandsInFlight commands_{&bRunning};
  TransmitCloser transmitCloser_;
  ITransmit* relayTransmit_ = nullptr;
  ITransmit* relayDispatch_ = nullptr;
  // Signalled while no service main runs.
  HANDLE runEnded_ = nullptr;
};

// The one service object, for the callbacks of the service control manager; set just before
// the dispatcher starts and never by a command-line action.
extern Service* g_pService;
