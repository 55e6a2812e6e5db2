// Internal to KvPlatform: service names as the manager stores them.
#pragma once

#include <string>

namespace kv::scm {

// As on Windows: 1 to 256 characters, none of them '/' or '\\'.
bool IsValidServiceName(const wchar_t* name);
// The case-insensitive identity of a name, usable as a file name: lower case UTF-8 with every
// byte outside [a-z0-9_-] written as %XX. Empty when the key would be too long for a file name.
std::string ServiceKey(const std::wstring& name);
// Names compared as Windows compares service names: without regard to letter case.
bool SameServiceName(const std::wstring& a, const std::wstring& b);

}  // namespace kv::scm
