// The `sc` front end's verbs and what they share.
#pragma once

#include <string>
#include <vector>

#include "platform/Win32.h"

namespace kv::sc {

using Arguments = std::vector<std::wstring>;

// Prints the usage; returns 1.
int Usage();
// Prints the failure of the call with the thread's last error; returns 1.
int Failed(const char* call);
// ChangeServiceConfig2W on the service (null when it did not open) with sc's report of it; 0 or 1.
int ChangeConfig2(SC_HANDLE service, DWORD level, void* info);
bool SameText(const std::wstring& a, const wchar_t* b);
bool ParseNumber(const std::wstring& text, DWORD* value);
// Windows form "option= value" (two arguments); "option=value" in one is taken as well. The
// option's name ends with its '='. False when an argument is no option.
bool ParseOptions(const Arguments& args, size_t first,
                  std::vector<std::pair<std::wstring, std::wstring>>* options);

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

// sc config NAME env= NAME=VALUE [env= ...]: the service's own environment, replaced whole.
int Config(SC_HANDLE manager, const Arguments& args);
// sc failure NAME reset= SECONDS actions= TYPE/DELAY[/TYPE/DELAY...] [reboot= TEXT] [command= TEXT]
int Failure(SC_HANDLE manager, const Arguments& args);
// sc qfailure NAME
int QueryFailure(SC_HANDLE manager, const Arguments& args);
// sc boot, sc shutdown [MILLISECONDS]
int Boot(const Arguments& args);
int Shutdown(const Arguments& args);

}  // namespace kv::sc
