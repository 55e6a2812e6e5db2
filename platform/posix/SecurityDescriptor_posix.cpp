// POSIX host: DACLs in the descriptor language, as far as a file mode can hold them.
#include "platform/posix/SecurityDescriptor.h"

#include <cstdlib>
#include <cwchar>

namespace kv::platform {
namespace {

struct Name {
  const wchar_t* text;
  mode_t bits;
};

// Read and write bits for the owner; shifted down for every other user.
constexpr Name kRights[] = {{L"FA", 0600}, {L"GA", 0600}, {L"FR", 0400},
                            {L"GR", 0400}, {L"FW", 0200}, {L"GW", 0200}};

bool Match(const wchar_t*& cursor, const wchar_t* text) {
  const size_t length = wcslen(text);
  if (wcsncmp(cursor, text, length) != 0) return false;
  cursor += length;
  return true;
}

bool Rights(const wchar_t*& cursor, mode_t* bits) {
  for (const Name& name : kRights) {
    if (Match(cursor, name.text)) {
      *bits = name.bits;
      return true;
    }
  }
  return false;
}

// The system and administrators are root here, whom no mode bit stops.
bool Trustee(const wchar_t*& cursor, mode_t rights, mode_t* mode) {
  if (Match(cursor, L"OW")) {
    *mode |= rights;
  } else if (Match(cursor, L"WD") || Match(cursor, L"BU") || Match(cursor, L"AU")) {
    *mode |= rights >> 6;
  } else if (!Match(cursor, L"SY") && !Match(cursor, L"BA")) {
    return false;
  }
  return true;
}

// One "(A;;RIGHTS;;;TRUSTEE)" entry.
bool AllowEntry(const wchar_t*& cursor, mode_t* mode) {
  mode_t rights = 0;
  return Match(cursor, L"(A;;") && Rights(cursor, &rights) && Match(cursor, L";;;") &&
         Trustee(cursor, rights, mode) && Match(cursor, L")");
}

bool ParseDacl(const wchar_t* text, mode_t* mode) {
  const wchar_t* cursor = text;
  if (!Match(cursor, L"D:")) return false;
  Match(cursor, L"P");  // protected: nothing is inherited, which a mode never is
  *mode = 0;
  while (*cursor != L'\0') {
    if (!AllowEntry(cursor, mode)) return false;
  }
  return true;
}

}  // namespace

mode_t NewFileMode(const SECURITY_ATTRIBUTES* attributes, mode_t fallback) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return fallback;
  const auto* descriptor = static_cast<const SecurityDescriptor*>(attributes->lpSecurityDescriptor);
  return descriptor->magic == SecurityDescriptor::kMagic ? descriptor->mode : fallback;
}

}  // namespace kv::platform

extern "C" {

KV_PLATFORM_API BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* result, ULONG* size) {
  using Descriptor = kv::platform::SecurityDescriptor;
  mode_t mode = 0;
  if (text == nullptr || result == nullptr || revision != SDDL_REVISION_1 ||
      !kv::platform::ParseDacl(text, &mode)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* descriptor = static_cast<Descriptor*>(std::malloc(sizeof(Descriptor)));
  if (descriptor == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *descriptor = {Descriptor::kMagic, mode};
  *result = descriptor;
  if (size != nullptr) *size = sizeof *descriptor;
  return TRUE;
}

// Only descriptors are handed out in local memory here.
KV_PLATFORM_API HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

}  // extern "C"
