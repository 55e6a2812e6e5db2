// Owns one SC_HANDLE. Closing keeps the thread's last error, so the error of the call that
// failed is still there after an early return.
#pragma once

#include "platform/Win32.h"

namespace kv::transmit {

class ScopedServiceHandle {
 public:
  explicit ScopedServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedServiceHandle() {
    if (handle_ == nullptr) return;
    const DWORD error = GetLastError();
    CloseServiceHandle(handle_);
    SetLastError(error);
  }
  ScopedServiceHandle(const ScopedServiceHandle&) = delete;
  ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

}  // namespace kv::transmit
