// Whatever one transport delivers is sent on the other, given as the callback's context.
#include "agent/Service.h"
#include "framework/Trace.h"

ResultCode Service::ReceiveData(void* context, const void* data, std::uint32_t size, void* reply,
                                std::uint32_t* replySize) {
  if (context == nullptr) return KV_AGENT_RESULT(ErrNullArgument);
  ResultCode code = static_cast<ITransmit*>(context)->Send(data, size, reply, replySize);
  if (IsFailure(code)) KV_TRACE_FAILURE(L"Service::ReceiveData", code);
  if (code != 0) {
    // The first failure of each code is reported at once, repeats at most once a second with
    // the number held back.
    std::uint32_t heldBack = 0;
    if (g_pService->relayFailureReports.Admit(code, GetTickCount64(), &heldBack)) {
      wchar_t text[96] = {};
      if (heldBack == 0) {
        _snwprintf_s(text, 96, _TRUNCATE, L"Ret=(0x%x)", code);
      } else {
        _snwprintf_s(text, 96, _TRUNCATE, L"Ret=(0x%x), %lu more not reported", code, heldBack);
      }
      g_pService->pServiceCtl->ReportEvent(EVENTLOG_ERROR_TYPE, 107, text, 0, 0);
    }
    KV_TRACE(L"Agent->ReceiveData: Leaving Ret=0x%x\n", code);
  }
  return code;
}
