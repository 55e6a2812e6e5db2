// IAuthority (0x7800): OpenProcessByName finds a running process by image name and opens it.
#pragma once

#include "framework/ComponentInterfaces.h"

namespace kv::utility {

class Authority final : public IAuthority {
 public:
  void Release() override { delete this; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  void Reserved4() override {}
  void Reserved5() override {}
  void Reserved6() override {}
  // 0 with *process a handle (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION) that the caller
  // closes; on failure a code of UtilityErrors.h and *process untouched.
  ResultCode OpenProcessByName(HANDLE* process, const wchar_t* imageName) override;

 private:
  ~Authority() = default;
};

}  // namespace kv::utility
