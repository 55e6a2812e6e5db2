// The `sc` front end's verbs and what they share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Win32.h"

namespace kv::sc {

using Arguments = std::vector<std::wstring>;
using Options = std::vector<std::pair<std::wstring, std::wstring>>;

// The exit status that carries a Win32 error, as sc.exe's errorlevel does: 0 for success, else
// the error's low byte (1060 exits 36), or 255 where that byte is 0. A POSIX exit status holds
// 8 bits; the whole number is in the "[SC] CALL FAILED N:" line.
int ExitStatusFor(DWORD error);
// A command line the verb cannot use: "[SC] VERB: PROBLEM" and the verb's usage on standard
// error. Returns the exit status of ERROR_INVALID_PARAMETER.
int SyntaxError(const std::wstring& verb, const std::string& problem);
// Every verb's usage, one a line, indented by two blanks.
std::string VerbList();
// Prints the failure of the call with the thread's last error; returns its exit status.
int Failed(const char* call);
// ChangeServiceConfig2W on the service (null when it did not open) with sc's report of it.
int ChangeConfig2(SC_HANDLE service, DWORD level, void* info);
bool SameText(const std::wstring& a, const wchar_t* b);
bool ParseNumber(const std::wstring& text, DWORD* value);
// Windows form "option= value" (two arguments); "option=value" in one is taken as well. The
// option's name ends with its '='. False with *problem naming the argument that is no option or
// the option without a value.
bool ParseOptions(const Arguments& args, size_t first, Options* options, std::string* problem);
std::string Quoted(const std::wstring& text);

// Closes the handle when the verb returns, however it returns.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// Each verb gets its own name (as typed) and the arguments after it; the argument count has
// been checked against the verb's usage. Returns the exit status.
using VerbFunction = int (*)(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);

// sc config NAME [binPath= PATH] [DisplayName= TEXT] [start= TYPE] [env= NAME=VALUE ...]
int Config(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);
// sc qc NAME, sc description NAME TEXT, sc qdescription NAME
int QueryConfig(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);
int Description(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);
int QueryDescription(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);
// sc failure NAME reset= SECONDS actions= TYPE/DELAY[/TYPE/DELAY...] [reboot= TEXT] [command= TEXT]
int Failure(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);
// sc qfailure NAME
int QueryFailure(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);
// sc hostboot, sc hostshutdown [MILLISECONDS]: the host coming up and going down (no manager)
int HostBoot(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);
int HostShutdown(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);
// sc events [level= NAME[,NAME...]] [count= N] [order= oldest|newest] (no manager)
int Events(SC_HANDLE manager, const std::wstring& verb, const Arguments& args);

}  // namespace kv::sc
