// The differential probe's cases: each calls the Win32 API once (after whatever set-up it needs)
// and tells what came back, so that the two targets' lines can be compared word for word.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Win32.h"

namespace kv::probe {

struct Result {
  long long value = 0;  // the call's result, a BOOL, a count or a handle's validity
  std::string out;      // the output that matters, written as text (see Bytes, Wide)
};

struct Case {
  const char* name;
  Result (*call)();
};

// The result with the last error the probed call left, whatever the clean-up did since.
inline Result Done(long long value, std::string out, DWORD error) {
  SetLastError(error);
  return Result{value, std::move(out)};
}

// Where the cases' files go, with the target's separator at the end.
extern std::wstring g_directory;

// Hex of bytes; code points of wide text (UTF-16 and UTF-32 print alike).
std::string Bytes(const void* data, size_t size);
std::string Wide(const wchar_t* text, size_t count);

const std::vector<Case>& CodePageCases();
const std::vector<Case>& ProfileCases();
const std::vector<Case>& FileCases();
const std::vector<Case>& HandleCases();
const std::vector<Case>& ServiceCases();
const std::vector<Case>& ModuleCases();  // last: they change the process's module search

}  // namespace kv::probe
