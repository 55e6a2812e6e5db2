// The service manager's cases. Every service they create is called KvProbe* and is deleted by
// the case that created it.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/probe/ProbeCases.h"

namespace kv::probe {
namespace {

// Asks the local service manager about services made for the purpose and records its answers as
// Results. Manager and Create open the handles, CreateWith, WithRights and OnNewService put set-up
// and removal round a single question, and the table in ServiceCases feeds them. Windows drops a
// deleted service only when its last handle is closed, so a helper must both delete and close, or
// the next case to use the name meets the old service. Errors are read before that clean-up and
// set again through Done.
SC_HANDLE Manager(DWORD access = SC_MANAGER_ALL_ACCESS) {
  return OpenSCManagerW(nullptr, nullptr, access);
}

// The image path is only recorded at creation and need not lead to a file. The handle carries
// SERVICE_ALL_ACCESS, which includes the right to delete that the clean-up needs. It is null on
// failure, and the caller closes it.
SC_HANDLE Create(SC_HANDLE manager, const wchar_t* name, DWORD type, DWORD start) {
  std::wstring image = g_directory + L"none.exe";
  return CreateServiceW(manager, name, nullptr, SERVICE_ALL_ACCESS, type, start,
                        SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                        nullptr);
}

// CreateServiceW's answer for the type and start type; a service it makes is removed at once.
Result CreateWith(DWORD type, DWORD start) {
  SC_HANDLE manager = Manager();
  SC_HANDLE service = Create(manager, L"KvProbeCreate", type, start);
  DWORD error = GetLastError();
  if (service != nullptr) {
    // The delete needs an open handle, so it comes before the close. The close then lets the name
    // go, which the next CreateWith case uses again.
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return Done(service != nullptr, "", error);
}

// The service type is in hex and the rest in decimal, so a stopped own-process service starts with
// "type=10,state=1". The casts match the %lu and %lx formats whatever type the target gives DWORD.
std::string StatusText(const SERVICE_STATUS& status) {
  // With 32-bit values the longest text is 84 characters and a terminator, which fits.
  char text[96];
  snprintf(text, sizeof text, "type=%lx,state=%lu,exit=%lu,checkpoint=%lu,hint=%lu",
           static_cast<unsigned long>(status.dwServiceType),
           static_cast<unsigned long>(status.dwCurrentState),
           static_cast<unsigned long>(status.dwWin32ExitCode),
           static_cast<unsigned long>(status.dwCheckPoint),
           static_cast<unsigned long>(status.dwWaitHint));
  return text;
}

// The call's answer through a handle to the probe's service opened with just these rights.
Result WithRights(DWORD rights, BOOL (*call)(SC_HANDLE)) {
  SC_HANDLE manager = Manager();
  // This handle has full rights and serves the clean-up, since the one under test may lack the
  // right to delete.
  SC_HANDLE created =
      Create(manager, L"KvProbeRights", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START);
  // Rights are fixed when a handle is opened, so the call below is judged by these and not by
  // those of the creating handle.
  SC_HANDLE service = OpenServiceW(manager, L"KvProbeRights", rights);
  // The create and the open may have changed the last error. Setting it again makes the reported
  // number the call's own.
  SetLastError(16962);
  BOOL result = call(service);
  DWORD error = GetLastError();
  CloseServiceHandle(service);
  if (created != nullptr) {
    DeleteService(created);
    CloseServiceHandle(created);
  }
  CloseServiceHandle(manager);
  return Done(result, "", error);
}

// The call's answer on a new demand-start service of that name, which is deleted after it.
Result OnNewService(const wchar_t* name, Result (*call)(SC_HANDLE service)) {
  SC_HANDLE manager = Manager();
  SC_HANDLE service = Create(manager, name, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START);
  // The callback ends in Done, so its error is the last error when it returns. It has to be picked
  // up before the delete and the closes.
  Result result = call(service);
  DWORD error = GetLastError();
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return Done(result.value, std::move(result.out), error);
}

// CreateServiceW through a manager handle with these rights; a service it makes is removed. The
// last error counts only when the call fails: Wine leaves it after a success, the layer clears it.
Result CreateThrough(DWORD rights, const wchar_t* name, const wchar_t* image,
                     const wchar_t* account = nullptr, const wchar_t* password = nullptr) {
  SC_HANDLE manager = Manager(rights);
  SC_HANDLE service = CreateServiceW(
      manager, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr, account, password);
  DWORD error = GetLastError();
  if (service != nullptr) {
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return Done(service != nullptr, "", service != nullptr ? 0 : error);
}

std::wstring Image() { return g_directory + L"none.exe"; }

// The preshutdown time-out a new service has, then the one it has after it was set to 5000.
Result PreshutdownRoundTrip(SC_HANDLE service) {
  SERVICE_PRESHUTDOWN_INFO info{0};
  DWORD needed = 0;
  BOOL first = QueryServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                    reinterpret_cast<BYTE*>(&info), sizeof info, &needed);
  std::string out = "default=" + std::to_string(info.dwPreshutdownTimeout);
  SERVICE_PRESHUTDOWN_INFO changed{5000};
  BOOL set = ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &changed);
  info.dwPreshutdownTimeout = 0;
  SetLastError(16962);
  BOOL second = QueryServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                     reinterpret_cast<BYTE*>(&info), sizeof info, &needed);
  DWORD error = GetLastError();
  out += ",set=" + std::to_string(set) + ",now=" + std::to_string(info.dwPreshutdownTimeout) +
         ",needed=" + std::to_string(needed);
  return Done(first && second, out, error);
}

// ChangeServiceConfigW of the account alone, with its password; the last error counts only when
// the call fails, as for CreateThrough.
Result ChangeAccount(SC_HANDLE service, const wchar_t* account, const wchar_t* password) {
  SetLastError(16962);
  BOOL changed =
      ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                           nullptr, nullptr, nullptr, nullptr, account, password, nullptr);
  DWORD error = GetLastError();
  return Done(changed, "", changed ? 0 : error);
}

// The call's answer on a new service that is marked for delete, through the handle that marked it.
Result OnPending(BOOL (*call)(SC_HANDLE)) {
  SC_HANDLE manager = Manager();
  SC_HANDLE service =
      Create(manager, L"KvProbePending", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START);
  DeleteService(service);
  SetLastError(16962);
  BOOL result = call(service);
  DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return Done(result, "", error);
}

// "1" for a success, "0/ERROR" for a failure with the last error it left.
std::string Answer(BOOL result) { return result ? "1" : "0/" + std::to_string(GetLastError()); }

std::string StopAndQuery(SC_HANDLE service) {
  SERVICE_STATUS status{};
  SetLastError(16962);
  std::string out = "stop=" + Answer(ControlService(service, SERVICE_CONTROL_STOP, &status));
  SetLastError(16962);
  out += ",user=" + Answer(ControlService(service, 128, &status));
  SetLastError(16962);
  return out + ",query=" + Answer(QueryServiceStatus(service, &status));
}

// What a handle opened with just these rights may do to the probe's stopped service: a right
// that is there gets as far as the service's state (ERROR_SERVICE_NOT_ACTIVE), one that is not
// is ERROR_ACCESS_DENIED.
Result MappedRights(DWORD rights) {
  SC_HANDLE manager = Manager();
  SC_HANDLE created =
      Create(manager, L"KvProbeRights", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START);
  SC_HANDLE service = OpenServiceW(manager, L"KvProbeRights", rights);
  std::string out = service != nullptr ? StopAndQuery(service) : "unopened";
  CloseServiceHandle(service);
  if (created != nullptr) {
    DeleteService(created);
    CloseServiceHandle(created);
  }
  CloseServiceHandle(manager);
  return Done(service != nullptr, out, 0);
}

}  // namespace

const std::vector<Case>& ServiceCases() {
  static const std::vector<Case> cases = {
      {"scm.open.active",
       [] {
         SC_HANDLE manager = OpenSCManagerW(nullptr, L"ServicesActive", SC_MANAGER_CONNECT);
         DWORD error = GetLastError();
         if (manager != nullptr) CloseServiceHandle(manager);
         return Done(manager != nullptr, "", error);
       }},
      {"scm.open.failed-db",
       [] {
         return Result{OpenSCManagerW(nullptr, L"ServicesFailed", SC_MANAGER_CONNECT) != nullptr,
                       ""};
       }},
      {"scm.open.unknown-db",
       [] {
         return Result{OpenSCManagerW(nullptr, L"Elsewhere", SC_MANAGER_CONNECT) != nullptr, ""};
       }},
      {"scm.create.connect-only",
       [] {
         SC_HANDLE manager = Manager(SC_MANAGER_CONNECT);
         SetLastError(16962);
         SC_HANDLE service =
             CreateServiceW(manager, L"", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
         DWORD error = GetLastError();
         CloseServiceHandle(manager);
         return Done(service != nullptr, "", error);
       }},
      // A missing pointer is refused before the handle's rights; present ones, even empty, are
      // looked at after them.
      {"scm.create.null-name.connect-only",
       [] { return CreateThrough(SC_MANAGER_CONNECT, nullptr, Image().c_str()); }},
      {"scm.create.null-image.connect-only",
       [] { return CreateThrough(SC_MANAGER_CONNECT, L"KvProbeCreate", nullptr); }},
      {"scm.create.empty.connect-only", [] { return CreateThrough(SC_MANAGER_CONNECT, L"", L""); }},
      {"scm.create.empty-name", [] { return CreateThrough(SC_MANAGER_ALL_ACCESS, L"", L"x"); }},
      {"scm.create.empty-image",
       [] { return CreateThrough(SC_MANAGER_ALL_ACCESS, L"KvProbeCreate", L""); }},
      {"scm.create.account.local-system",
       [] {
         return CreateThrough(SC_MANAGER_ALL_ACCESS, L"KvProbeCreate", Image().c_str(),
                              L"LocalSystem", L"");
       }},
      {"scm.create.account.unknown",
       [] {
         return CreateThrough(SC_MANAGER_ALL_ACCESS, L"KvProbeCreate", Image().c_str(),
                              L".\\KvProbeNobody", L"secret");
       }},
      {"scm.change.account.local-system",
       [] {
         return OnNewService(L"KvProbeAccount", [](SC_HANDLE service) {
           return ChangeAccount(service, L"LocalSystem", L"");
         });
       }},
      {"scm.change.account.unknown",
       [] {
         return OnNewService(L"KvProbeAccount", [](SC_HANDLE service) {
           return ChangeAccount(service, L".\\KvProbeNobody", L"secret");
         });
       }},
      {"scm.change.password-only",
       [] {
         return OnNewService(L"KvProbeAccount", [](SC_HANDLE service) {
           return ChangeAccount(service, nullptr, L"secret");
         });
       }},
      {"scm.open.null-name",
       [] {
         SC_HANDLE manager = Manager(SC_MANAGER_CONNECT);
         SetLastError(16962);
         SC_HANDLE service = OpenServiceW(manager, nullptr, SERVICE_QUERY_STATUS);
         DWORD error = GetLastError();
         if (service != nullptr) CloseServiceHandle(service);
         CloseServiceHandle(manager);
         return Done(service != nullptr, "", error);
       }},
      {"scm.open.remote-machine",
       [] {
         SetLastError(16962);
         SC_HANDLE manager = OpenSCManagerW(L"\\\\KvProbeNoSuchHost", nullptr, SC_MANAGER_CONNECT);
         DWORD error = GetLastError();
         if (manager != nullptr) CloseServiceHandle(manager);
         return Done(manager != nullptr, "", error);
       }},
      {"scm.preshutdown.round-trip",
       [] { return OnNewService(L"KvProbePre", PreshutdownRoundTrip); }},
      {"scm.create.boot-start",
       [] { return CreateWith(SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START); }},
      {"scm.create.system-start",
       [] { return CreateWith(SERVICE_WIN32_OWN_PROCESS, SERVICE_SYSTEM_START); }},
      {"scm.create.interactive-own",
       [] {
         return CreateWith(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                           SERVICE_DEMAND_START);
       }},
      {"scm.create.bad-start-type", [] { return CreateWith(SERVICE_WIN32_OWN_PROCESS, 7); }},
      {"scm.create.auto", [] { return CreateWith(SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START); }},
      {"scm.open.missing",
       [] {
         SC_HANDLE manager = Manager();
         SetLastError(16962);
         SC_HANDLE service = OpenServiceW(manager, L"KvProbeMissing", SERVICE_QUERY_STATUS);
         DWORD error = GetLastError();
         CloseServiceHandle(manager);
         return Done(service != nullptr, "", error);
       }},
      {"scm.rights.delete-without-delete",
       [] {
         return WithRights(SERVICE_QUERY_STATUS, [](SC_HANDLE s) { return DeleteService(s); });
       }},
      {"scm.rights.query-without-query",
       [] {
         return WithRights(SERVICE_START, [](SC_HANDLE s) {
           SERVICE_STATUS status{};
           return QueryServiceStatus(s, &status);
         });
       }},
      {"scm.rights.query-null-without-query",
       [] {
         return WithRights(SERVICE_START,
                           [](SC_HANDLE s) { return QueryServiceStatus(s, nullptr); });
       }},
      {"scm.rights.control-null-status",
       [] {
         return WithRights(SERVICE_QUERY_STATUS, [](SC_HANDLE s) {
           return ControlService(s, SERVICE_CONTROL_INTERROGATE, nullptr);
         });
       }},
      {"scm.rights.start-without-start",
       [] {
         return WithRights(SERVICE_QUERY_STATUS,
                           [](SC_HANDLE s) { return StartServiceW(s, 0, nullptr); });
       }},
      {"scm.rights.stop-without-stop",
       [] {
         return WithRights(SERVICE_QUERY_STATUS, [](SC_HANDLE s) {
           SERVICE_STATUS status{};
           return ControlService(s, SERVICE_CONTROL_STOP, &status);
         });
       }},
      {"scm.rights.config-without-change",
       [] {
         return WithRights(SERVICE_QUERY_STATUS, [](SC_HANDLE s) {
           wchar_t text[] = L"d";
           SERVICE_DESCRIPTIONW description{text};
           return ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &description);
         });
       }},
      // GENERIC_EXECUTE is start, stop, pause and continue and the user-defined codes.
      {"scm.rights.generic-execute", [] { return MappedRights(GENERIC_EXECUTE); }},
      {"scm.rights.user-control", [] { return MappedRights(SERVICE_USER_DEFINED_CONTROL); }},
      {"scm.query.never-started",
       [] {
         return OnNewService(L"KvProbeQuery", [](SC_HANDLE service) {
           SERVICE_STATUS status{};
           SetLastError(16962);
           BOOL result = QueryServiceStatus(service, &status);
           return Done(result, StatusText(status), GetLastError());
         });
       }},
      {"scm.control.stopped",
       [] {
         return OnNewService(L"KvProbeControl", [](SC_HANDLE service) {
           SERVICE_STATUS status{};
           SetLastError(16962);
           BOOL result = ControlService(service, SERVICE_CONTROL_STOP, &status);
           return Done(result, StatusText(status), GetLastError());
         });
       }},
      // Shutdown, power and session notifications are the system's: ControlService takes them
      // for undefined, before it looks at the service's state.
      {"scm.control.system-only",
       [] {
         return OnNewService(L"KvProbeControl", [](SC_HANDLE service) {
           std::string errors;
           BOOL any = FALSE;
           for (DWORD code : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_POWEREVENT,
                              SERVICE_CONTROL_SESSIONCHANGE}) {
             SERVICE_STATUS status{};
             SetLastError(16962);
             any |= ControlService(service, code, &status);
             errors += std::to_string(code) + ":" + std::to_string(GetLastError()) + ",";
           }
           return Done(any, errors, 0);
         });
       }},
      {"scm.start.missing-image",
       [] {
         return OnNewService(L"KvProbeStart", [](SC_HANDLE service) {
           SetLastError(16962);
           BOOL result = StartServiceW(service, 0, nullptr);
           return Done(result, "", GetLastError());
         });
       }},
      {"scm.failure-actions.round-trip",
       [] {
         return OnNewService(L"KvProbeFailure", [](SC_HANDLE service) {
           SC_ACTION actions[2] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}};
           SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 2, actions};
           BOOL changed = ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
           BYTE buffer[256];
           DWORD needed = 0;
           SetLastError(16962);
           BOOL queried = QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer,
                                               sizeof buffer, &needed);
           DWORD error = GetLastError();
           std::string out = "changed=" + std::to_string(changed);
           if (queried) {
             const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer);
             out += ",reset=" + std::to_string(info->dwResetPeriod) +
                    ",count=" + std::to_string(info->cActions);
             for (DWORD i = 0; i < info->cActions; ++i) {
               out += "," + std::to_string(info->lpsaActions[i].Type) + "/" +
                      std::to_string(info->lpsaActions[i].Delay);
             }
           }
           return Done(queried, out, error);
         });
       }},
      // A change to a service marked for delete is refused, even one that changes nothing.
      {"scm.delete.pending.change",
       [] {
         SC_HANDLE manager = Manager();
         SC_HANDLE service =
             Create(manager, L"KvProbePending", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START);
         DeleteService(service);
         SERVICE_PRESHUTDOWN_INFO info{180000};
         SetLastError(16962);
         BOOL changed = ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info);
         DWORD error = GetLastError();
         wchar_t text[] = L"d";
         SERVICE_DESCRIPTIONW description{text};
         BOOL described = ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
         std::string out = "description=" + std::to_string(described) + "/" +
                           std::to_string(described ? 0 : GetLastError());
         CloseServiceHandle(service);
         CloseServiceHandle(manager);
         return Done(changed, out, error);
       }},
      // Nor is a service marked for delete started, or its main configuration changed.
      {"scm.delete.pending.start",
       [] {
         return OnPending([](SC_HANDLE service) { return StartServiceW(service, 0, nullptr); });
       }},
      {"scm.delete.pending.config",
       [] {
         return OnPending([](SC_HANDLE service) {
           return ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                       SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
         });
       }},
      {"scm.delete.pending-while-open",
       [] {
         SC_HANDLE manager = Manager();
         SC_HANDLE service =
             Create(manager, L"KvProbeDelete", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START);
         SC_HANDLE second = OpenServiceW(manager, L"KvProbeDelete", SERVICE_QUERY_STATUS);
         DeleteService(service);
         BOOL again = DeleteService(service);
         DWORD againError = GetLastError();
         SC_HANDLE recreated =
             Create(manager, L"KvProbeDelete", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START);
         DWORD recreateError = GetLastError();
         SC_HANDLE reopened = OpenServiceW(manager, L"KvProbeDelete", SERVICE_QUERY_STATUS);
         std::string out = "again=" + std::to_string(again) + "/" + std::to_string(againError) +
                           ",recreate=" + std::to_string(recreated != nullptr) + "/" +
                           std::to_string(recreateError) +
                           ",reopen=" + std::to_string(reopened != nullptr);
         if (recreated != nullptr) CloseServiceHandle(recreated);
         if (reopened != nullptr) CloseServiceHandle(reopened);
         CloseServiceHandle(service);
         CloseServiceHandle(second);
         SetLastError(16962);
         SC_HANDLE gone = OpenServiceW(manager, L"KvProbeDelete", SERVICE_QUERY_STATUS);
         DWORD error = GetLastError();
         if (gone != nullptr) CloseServiceHandle(gone);
         CloseServiceHandle(manager);
         return Done(gone != nullptr, out, error);
       }},
  };
  return cases;
}

}  // namespace kv::probe
