// The console line of a command-line run, written with the Win32 standard handles.
#include "agent/ConsoleLine.h"

#include <cstdarg>

#include "framework/Version.h"
#include "platform/Win32.h"

namespace {

struct OutcomeText {
  ActionOutcome outcome;
  const wchar_t* text;  // %s: the service name
};

constexpr OutcomeText kOutcomeTexts[] = {
    {ActionOutcome::Found, L"the service %s is installed"},
    {ActionOutcome::NotFound, L"found no service %s"},
    {ActionOutcome::Installed, L"installed the service %s"},
    {ActionOutcome::AlreadyInstalled, L"the service %s is installed already; nothing changed"},
    {ActionOutcome::InstallFailed,
     L"could not install the service %s; the code is recorded in KvConfig.ini"},
    {ActionOutcome::Removed, L"removed the service %s"},
    {ActionOutcome::NothingToRemove, L"found no service %s; nothing to remove"},
    {ActionOutcome::RemoveFailed, L"could not remove the service %s"},
    {ActionOutcome::Started, L"started the service %s; it runs"},
    {ActionOutcome::NothingToStart, L"found no service %s; nothing started"},
    {ActionOutcome::StartFailed, L"could not start the service %s"},
    {ActionOutcome::Stopped, L"stopped the service %s"},
    {ActionOutcome::NothingToStop, L"found no service %s; nothing stopped"},
    {ActionOutcome::StopFailed, L"could not stop the service %s"},
    {ActionOutcome::NoServiceControl,
     L"could not obtain the service control from Transmit.dll (the log says why), so nothing "
     L"was done for the service %s"},
};

constexpr wchar_t kOptions[] =
    L"Options, alone and in any letter case: -v verify, -i install, -u remove, -start, -stop.";
constexpr size_t kShownCapacity = 256;

const wchar_t* TextOf(ActionOutcome outcome) {
  for (const OutcomeText& entry : kOutcomeTexts) {
    if (entry.outcome == outcome) return entry.text;
  }
  return L"did something unnamed to the service %s";
}

// Standard error, or the console of the process that started this one: a program of the
// Windows subsystem run from a console has no standard handles of its own unless redirected.
// *owned tells whether the caller closes the handle.
HANDLE ConsoleHandle(bool* owned) {
  *owned = false;
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) return error;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return nullptr;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return nullptr;
  *owned = true;
  return console;
}

// Formats one line and writes it as UTF-8; the last error is left as it was, for the trace.
void WriteLine(const wchar_t* format, ...) {
  const DWORD lastError = GetLastError();
  wchar_t line[1024] = {};
  va_list args;
  va_start(args, format);
  _vsnwprintf_s(line, 1024, _TRUNCATE, format, args);
  va_end(args);
  char bytes[3 * 1024] = {};
  int length = WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes, sizeof bytes, nullptr, nullptr);
  bool owned = false;
  HANDLE console = length > 1 ? ConsoleHandle(&owned) : nullptr;
  if (console != nullptr) {
    DWORD written = 0;
    WriteFile(console, bytes, static_cast<DWORD>(length - 1), &written, nullptr);
    if (owned) CloseHandle(console);
  }
  SetLastError(lastError);
}

// The command line as the line shows it: control characters become '?', so that no text given
// to the agent can end its line and forge another.
const wchar_t* Shown(const wchar_t* commandLine, wchar_t (&shown)[kShownCapacity]) {
  size_t i = 0;
  for (; i + 1 < kShownCapacity && commandLine[i] != L'\0'; ++i) {
    const wchar_t c = commandLine[i];
    shown[i] = (c < 0x20 || c == 0x7F) ? L'?' : c;
  }
  shown[i] = L'\0';
  return shown;
}

}  // namespace

void WriteActionLine(const wchar_t* commandLine, ActionOutcome outcome, ResultCode code) {
  wchar_t what[256] = {};
  _snwprintf_s(what, 256, _TRUNCATE, TextOf(outcome), L"KvAgent");
  wchar_t shown[kShownCapacity];
  const wchar_t* separator = commandLine[0] != L'\0' ? L" " : L"";
  if (IsFailure(code)) {
    WriteLine(L"KvAgent%s%s: %s (code 0x%08X; kvcode 0x%08X explains it).\n", separator,
              Shown(commandLine, shown), what, code, code);
  } else {
    WriteLine(L"KvAgent%s%s: %s (code 0x%08X).\n", separator, Shown(commandLine, shown), what,
              code);
  }
}

void WriteServiceEntryLine(const wchar_t* commandLine, ResultCode code) {
  wchar_t shown[kShownCapacity];
  if (commandLine[0] == L'\0') {
    WriteLine(L"KvAgent " KV_VERSION_TEXT
              L": this is the service's entry, for the service manager to start; started by "
              L"hand it does nothing (code 0x%08X). %s\n",
              code, kOptions);
  } else {
    WriteLine(L"KvAgent " KV_VERSION_TEXT
              L": \"%s\" is no option, so this is the service's entry, for the service manager "
              L"to start; started by hand it does nothing (code 0x%08X). %s\n",
              Shown(commandLine, shown), code, kOptions);
  }
}
