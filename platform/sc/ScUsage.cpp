// sc's verbs' usage, its syntax errors and its exit statuses.
#include <stdio.h>
#include <wctype.h>

#include "platform/sc/ScText.h"
#include "platform/sc/ScVerbs.h"

namespace kv::sc {
namespace {

struct VerbUsage {
  const wchar_t* verb;
  const char* usage;
};

constexpr VerbUsage kUsages[] = {
    {L"create",
     "sc create NAME binPath= PATH [DisplayName= TEXT] [start= demand|auto|disabled] [type= own]"},
    {L"delete", "sc delete NAME"},
    {L"start", "sc start NAME [ARGUMENT...]"},
    {L"stop", "sc stop NAME"},
    {L"query", "sc query [NAME | state= active|inactive|all]"},
    {L"queryex", "sc queryex [NAME | state= active|inactive|all]"},
    {L"interrogate", "sc interrogate NAME"},
    {L"control",
     "sc control NAME CODE|stop|pause|continue|interrogate|shutdown|paramchange|power|session "
     "[EVENTTYPE]"},
    {L"qc", "sc qc NAME"},
    {L"config",
     "sc config NAME [binPath= PATH] [DisplayName= TEXT] [start= demand|auto|disabled] "
     "[env= NAME=VALUE ...]"},
    {L"description", "sc description NAME TEXT"},
    {L"qdescription", "sc qdescription NAME"},
    {L"failure",
     "sc failure NAME reset= SECONDS|infinite actions= restart|run|reboot|none/DELAY[/...] "
     "[reboot= TEXT] [command= TEXT]"},
    {L"qfailure", "sc qfailure NAME"},
    {L"history", "sc history NAME"},
    {L"events",
     "sc events [level= error|warning|information|audit-success|audit-failure[,...]] "
     "[count= N] [order= oldest|newest]"},
    {L"hostboot", "sc hostboot"},
    {L"hostshutdown", "sc hostshutdown [MILLISECONDS]"},
};

}  // namespace

int ExitStatusFor(DWORD error) {
  if (error == 0) return 0;
  return (error & 0xFFu) != 0 ? static_cast<int>(error & 0xFFu) : 255;
}

int SyntaxError(const std::wstring& verb, const std::string& problem) {
  fflush(stdout);
  fprintf(stderr, "[SC] %s: %s\n", Narrow(verb).c_str(), problem.c_str());
  for (const VerbUsage& entry : kUsages) {
    if (SameText(verb, entry.verb)) fprintf(stderr, "usage: %s\n", entry.usage);
  }
  return ExitStatusFor(ERROR_INVALID_PARAMETER);
}

std::string VerbList() {
  std::string list;
  for (const VerbUsage& entry : kUsages) list += std::string("  ") + entry.usage + "\n";
  return list;
}

int Failed(const char* call) {
  DWORD error = GetLastError();
  PrintFailure(call, error);
  return ExitStatusFor(error);
}

int ChangeConfig2(SC_HANDLE service, DWORD level, void* info) {
  if (service == nullptr || !ChangeServiceConfig2W(service, level, info)) {
    return Failed("ChangeServiceConfig2");
  }
  puts("[SC] ChangeServiceConfig2 SUCCESS");
  return 0;
}

bool SameText(const std::wstring& a, const wchar_t* b) {
  if (a.size() != wcslen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (towlower(static_cast<wint_t>(a[i])) != towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

bool ParseNumber(const std::wstring& text, DWORD* value) {
  if (text.empty()) return false;
  wchar_t* end = nullptr;
  unsigned long parsed = wcstoul(text.c_str(), &end, 0);
  if (*end != L'\0' || parsed > 0xFFFFFFFFul || text[0] == L'-') return false;
  *value = static_cast<DWORD>(parsed);
  return true;
}

bool ParseOptions(const Arguments& args, size_t first, Options* options, std::string* problem) {
  for (size_t i = first; i < args.size(); ++i) {
    size_t equals = args[i].find(L'=');
    if (equals == std::wstring::npos || equals == 0) {
      *problem = Quoted(args[i]) + " is no option (an option ends in '=', as binPath=)";
      return false;
    }
    std::wstring option = args[i].substr(0, equals + 1);
    std::wstring value = args[i].substr(equals + 1);
    if (value.empty()) {
      if (i + 1 == args.size()) {
        *problem = Narrow(option) + " has no value";
        return false;
      }
      value = args[++i];
    }
    options->emplace_back(option, value);
  }
  return true;
}

std::string Quoted(const std::wstring& text) { return "'" + Narrow(text) + "'"; }

}  // namespace kv::sc
