// The command-line actions: verify, install, remove, start and stop the agent's own service.
#include "agent/ConsoleLine.h"
#include "agent/ModulePath.h"
#include "agent/Service.h"
#include "framework/ComponentLoader.h"
#include "framework/ExecutablePath.h"
#include "framework/PrivateFile.h"

namespace {

bool IsOption(const wchar_t* commandLine, const wchar_t* option) {
  return _wcsicmp(commandLine, option) == 0;
}

// The marker goes beside the executable; without room for the whole path none is written.
void WriteInstallMarker(ResultCode code) {
  wchar_t path[kPathCapacity] = {};
  if (!ReadExecutablePath(path, kPathCapacity)) return;
  StripFileName(path);
  AppendBackslash(path);
  if (wcsncat_s(path, kPathCapacity, L"KvConfig.ini", _TRUNCATE) != 0) return;
  wchar_t value[64] = {};
  _snwprintf_s(value, 64, _TRUNCATE, L"%d", static_cast<int>(code));
  // The marker is opened through the private-file path first: a planted name gets no marker, and
  // a new marker is its owner's only (the profile writer keeps an existing file's mode).
  HANDLE marker = CreatePrivateFile(
      path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  if (marker == INVALID_HANDLE_VALUE) return;
  CloseHandle(marker);
  WritePrivateProfileStringW(L"Install", L"Service", value, path);
}

}  // namespace

std::uint32_t Service::ParseStandardArgs(const wchar_t* lpCmdLine) {
  const wchar_t* commandLine = lpCmdLine != nullptr ? lpCmdLine : L"";
  std::uint32_t runFlag = 1;
  ResultCode code = 0;
  ActionOutcome outcome = ActionOutcome::NoServiceControl;
  if (pServiceCtl == nullptr) pServiceCtl = CreateServiceCtl();
  if (pServiceCtl == nullptr) {
    code = KV_AGENT_RESULT(ErrUnavailable);
    ReportFailure(commandLine, code);
  } else {
    code = RunAction(commandLine, &runFlag, &outcome);
  }
  status.dwWin32ExitCode = code;
  if (runFlag != 0) {
    KV_TRACE(L"Service->ParseStandardArgs: lpCmdLine=%s, Ret=0x%x.\n", commandLine, code);
    WriteActionLine(commandLine, outcome, code);
  }
  return runFlag;
}

// Carries out the action the command line names, reports its failure and returns its code;
// *outcome tells what it did.
ResultCode Service::RunAction(const wchar_t* commandLine, std::uint32_t* runFlag,
                              ActionOutcome* outcome) {
  ResultCode code = 0;
  if (IsOption(commandLine, L"-v")) {
    code = pServiceCtl->IsInstalled(szServiceName);
    *outcome = IsFailure(code) ? ActionOutcome::NotFound : ActionOutcome::Found;
  } else if (IsOption(commandLine, L"-i")) {
    code = pServiceCtl->IsInstalled(szServiceName);
    *outcome = ActionOutcome::AlreadyInstalled;
    if (!IsFailure(code)) return code;
    *outcome = ActionOutcome::InstallFailed;
    wchar_t path[kPathCapacity] = {};
    // A cut-short path, or one the host could not convert without loss, would register a program
    // that does not exist.
    if (ReadExecutablePath(path, kPathCapacity)) {
      code = pServiceCtl->Install(szServiceName, szDisplayName, path, szDescription);
    } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      code = KV_AGENT_RESULT(ErrBufferTooSmall);
    } else {
      code = KV_AGENT_RESULT(ErrUnavailable);
    }
    if (IsFailure(code)) {
      KV_TRACE_FAILURE(L"Service::ParseStandardArgs", code);
    } else {
      pServiceCtl->OpenEventLog(szServiceName);
      pServiceCtl->ReportEvent(EVENTLOG_INFORMATION_TYPE, 100, szServiceName, 0, 0);
      code = 0;
      *outcome = ActionOutcome::Installed;
    }
  } else if (IsOption(commandLine, L"-u")) {
    *outcome = ActionOutcome::NothingToRemove;
    if (IsFailure(pServiceCtl->IsInstalled(szServiceName))) return 0;
    pServiceCtl->OpenEventLog(szServiceName);
    code = pServiceCtl->Uninstall(szServiceName);
    if (IsFailure(code)) {
      pServiceCtl->ReportEvent(EVENTLOG_ERROR_TYPE, 102, szServiceName, 0, 0);
      KV_TRACE_FAILURE(L"Service::ParseStandardArgs", code);
      *outcome = ActionOutcome::RemoveFailed;
    } else {
      pServiceCtl->ReportEvent(EVENTLOG_INFORMATION_TYPE, 101, szServiceName, 0, 0);
      *outcome = ActionOutcome::Removed;
    }
  } else if (IsOption(commandLine, L"-start") || IsOption(commandLine, L"-stop")) {
    const bool start = IsOption(commandLine, L"-start");
    code = pServiceCtl->IsInstalled(szServiceName);
    if (IsFailure(code)) {
      *outcome = start ? ActionOutcome::NothingToStart : ActionOutcome::NothingToStop;
    } else {
      code = start ? pServiceCtl->Start(szServiceName) : pServiceCtl->Stop(szServiceName);
      *outcome = IsFailure(code) ? (start ? ActionOutcome::StartFailed : ActionOutcome::StopFailed)
                                 : (start ? ActionOutcome::Started : ActionOutcome::Stopped);
    }
  } else {
    // An empty or unrecognised command line starts the service.
    *runFlag = 0;
    code = pServiceCtl->OpenEventLog(szServiceName);
    if (IsFailure(code)) KV_TRACE_FAILURE(L"Service::ParseStandardArgs", code);
  }
  if (IsFailure(code)) ReportFailure(commandLine, code);
  return code;
}

// A failed install is recorded in the marker; every other failure goes to the product.
void Service::ReportFailure(const wchar_t* commandLine, ResultCode code) {
  if (IsOption(commandLine, L"-i")) {
    WriteInstallMarker(code);
    return;
  }
  IProductEx* product = CreateProductEx();
  if (product == nullptr) return;
  ResultCode reported = product->ReportResult(code);
  product->Release();
  if (IsFailure(reported)) KV_TRACE_FAILURE(L"Service::ParseStandardArgs", reported);
}
