// The files the agent and its log module create for themselves (the crash dump, the log): only
// the owner, the system and administrators may open them, and a name planted in their place (a
// link, a second hard link, a directory, a FIFO or a device) is refused, never followed, waited
// on or truncated.
#pragma once

#include "platform/Win32.h"

// Full access for the system, administrators and the owner, nothing inherited.
constexpr wchar_t kPrivateFileDacl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";

// Why an opened name is no private file, or ERROR_SUCCESS.
inline DWORD PrivateFileRefusal(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return ERROR_BAD_FILE_TYPE;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file, &info)) return GetLastError();
  return info.nNumberOfLinks == 1 ? ERROR_SUCCESS : ERROR_CANT_ACCESS_FILE;
}

// CreateFileW for a private regular file. A new file gets kPrivateFileDacl (mode 0600 on POSIX);
// an existing one keeps its own. Returns INVALID_HANDLE_VALUE with the last error
// ERROR_CANT_ACCESS_FILE when the name is a link or reparse point, or a file with a second hard
// link (its target is not touched), ERROR_ACCESS_DENIED for a directory, ERROR_BAD_FILE_TYPE for
// anything but a regular file, or the error of the failing call. CREATE_ALWAYS needs write access.
inline HANDLE CreatePrivateFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFileDacl, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
  // A link put in place after the look above is opened as itself, not followed. Nothing is
  // truncated before the file is known to be ours alone: a hard link planted under the name is
  // someone else's file.
  const bool truncate = disposition == CREATE_ALWAYS;
  HANDLE file = CreateFileW(path, access, share, &security, truncate ? OPEN_ALWAYS : disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return file;
  const DWORD opened = GetLastError();  // ERROR_ALREADY_EXISTS tells the caller it was there
  DWORD error = PrivateFileRefusal(file);
  if (error == ERROR_SUCCESS && truncate && !SetEndOfFile(file)) error = GetLastError();
  if (error != ERROR_SUCCESS) {
    CloseHandle(file);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(opened);
  return file;
}
