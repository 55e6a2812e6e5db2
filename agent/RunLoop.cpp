// The body of the running service: join the transports, tell the worker, wait for the stop.
#include "agent/Service.h"

#include <utility>

#include "framework/ComponentLoader.h"

namespace {
constexpr DWORD kWaitSliceMs = 5000;
}  // namespace

ResultCode Service::Run() {
  KV_TRACE(L"Agent->Run: Entering\n");
  ResultCode result = 0;
  ITransmit* transmit = nullptr;
  ITransmit* dispatch = nullptr;
  hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (hStopEvent.load() == nullptr) {
    result = KV_AGENT_RESULT(ErrCreateEvent);
  } else {
    bRunning = 1;
    transmit = CreateTransmit();
    if (transmit == nullptr) {
      result = KV_AGENT_RESULT(ErrUnavailable);
    } else {
      dispatch = CreateDispatch();
      result =
          dispatch == nullptr ? KV_AGENT_RESULT(ErrUnavailable) : OpenRelay(transmit, dispatch);
    }
  }
  const bool relayOpen = !IsFailure(result) && transmit != nullptr && dispatch != nullptr;
  if (relayOpen) {
    PublishDispatch(dispatch);
    pServiceCtl->ReportEvent(EVENTLOG_INFORMATION_TYPE, 105, nullptr, 0, 0);
    SetStatus(SERVICE_RUNNING);
    // Only the clean-up needs it, and this thread's clean-up comes after this.
    transmitCloser_.Start(transmit);
    bool endedByStop = false;
    result = OnStartup(&endedByStop);
    if (IsFailure(result)) KV_TRACE_FAILURE(L"Service::Run", result);
    // A stop requested is no failure of the run, even when it left the command unsent.
    if (endedByStop) result = 0;
    WaitForStop();
  }
  CloseRelay(transmit, relayOpen, dispatch);
  relayTransmit_ = transmit;
  relayDispatch_ = dispatch;
  wchar_t text[64] = {};
  _snwprintf_s(text, 64, _TRUNCATE, L"Ret=(0x%x)", result);
  pServiceCtl->ReportEvent(result == 0 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE, 107, text,
                           0, 0);
  KV_TRACE(L"Agent->Run: Leaving\n");
  return result;
}

// Release joins the threads that served the relay, which the stopped report does not depend on:
// both transports stopped delivering in the clean-up. Dispatch goes first, once no running-task
// query holds it, then Transmit.
void Service::ReleaseRelay() {
  transmitCloser_.Join();
  if (ITransmit* dispatch = std::exchange(relayDispatch_, nullptr)) {
    WaitUntilDispatchUnused();
    dispatch->Release();
  }
  if (ITransmit* transmit = std::exchange(relayTransmit_, nullptr)) transmit->Release();
}

// Dispatch first: from the second Open on, whatever one delivers is sent on the other.
ResultCode Service::OpenRelay(ITransmit* transmit, ITransmit* dispatch) {
  ResultCode result = dispatch->Open(1, ReceiveData, transmit, 0);
  if (IsFailure(result)) {
    KV_TRACE_FAILURE(L"Service::Run", result);
    return result;
  }
  result = transmit->Open(1, ReceiveData, dispatch, 0);
  if (IsFailure(result)) KV_TRACE_FAILURE(L"Service::Run", result);
  return result;
}

void Service::WaitForStop() {
  while (bRunning.load() != 0) {
    if (WaitForSingleObject(hStopEvent.load(), kWaitSliceMs) == WAIT_OBJECT_0) break;
    if (bLoggedOnSent.load() == 0) LookForLoggedOnUser();
  }
}

// A desktop shell process means a user is logged on.
void Service::LookForLoggedOnUser() {
  IAuthority* authority = CreateAuthority();
  if (authority == nullptr) return;
  HANDLE process = nullptr;
  ResultCode found = authority->OpenProcessByName(&process, L"explorer.exe");
  if (!IsFailure(found)) CloseHandle(process);
  authority->Release();
  if (!IsFailure(found)) OnLogOn();
}

// pDispatch goes before either transport is touched. Each transport calls back with the other
// as context, so both stop delivering before either is released (ReleaseRelay). The thread that
// may close Transmit is told first, so that its wake-up passes beside the rest.
void Service::CloseRelay(ITransmit* transmit, bool transmitOpen, ITransmit* dispatch) {
  PublishDispatch(nullptr);
  KV_TRACE(L"Agent->Run: Cleaning\n");
  if (transmitOpen) transmitCloser_.Begin();
  if (HANDLE event = hStopEvent.exchange(nullptr)) CloseHandle(event);
  bRunning = 0;
  CloseSideBySide(transmit, transmitOpen, dispatch);
}

// Each transport's callbacks wait in the other's Sends, and each Close ends its own Sends at
// once before it waits for its callbacks: run side by side (see TransmitCloser), neither Close
// waits on a peer. Without a thread for it they run one after the other, bounded by the relay
// deadline.
void Service::CloseSideBySide(ITransmit* transmit, bool transmitOpen, ITransmit* dispatch) {
  if (dispatch != nullptr) {
    ResultCode closed = dispatch->Close();
    if (IsFailure(closed)) KV_TRACE_FAILURE(L"Service::Run", closed);
  }
  if (transmitOpen) transmitCloser_.Finish(transmit);
}
