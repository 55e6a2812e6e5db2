// POSIX host: reading, writing, flushing and cutting file handles.
//
// These calls allocate nothing: past the handle lookup they are write(2), read(2), fsync(2)
// and ftruncate(2).
// The lookup takes the handle table's lock, so a signal handler that may have interrupted a
// thread inside the table (a crash handler) must write through raw descriptors instead.
#include <errno.h>
#include <unistd.h>

#include <memory>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/FileObject.h"

using kv::platform::FileObject;
using kv::platform::Lookup;
using kv::platform::ObjectKind;

namespace {

// Overlapped I/O is not available here.
bool RefuseOverlapped(void* overlapped) {
  if (!overlapped) return false;
  SetLastError(ERROR_NOT_SUPPORTED);
  return true;
}

// The file behind the handle when it was opened for that access (FileObject::readable or
// ::writable) and the call is not overlapped; null with the last error set otherwise.
std::shared_ptr<FileObject> FileForIo(HANDLE handle, void* overlapped,
                                      const bool FileObject::*access) {
  if (RefuseOverlapped(overlapped)) return nullptr;
  std::shared_ptr<FileObject> file = Lookup<FileObject>(handle, ObjectKind::File);
  if (file && !((*file).*access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return file;
}

}  // namespace

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, void* lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto file = FileForIo(hFile, lpOverlapped, &FileObject::writable);
  if (!file) return FALSE;
  const char* next = static_cast<const char*>(lpBuffer);
  DWORD written = 0;
  while (written < nNumberOfBytesToWrite) {
    ssize_t count = write(file->fd, next + written, nNumberOfBytesToWrite - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = written;
      if (count < 0) {
        kv::platform::SetLastErrorFromErrno();
      } else {
        SetLastError(ERROR_WRITE_FAULT);
      }
      return FALSE;
    }
    written += static_cast<DWORD>(count);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = written;
  return TRUE;
}

// At the end of a file the call succeeds with 0 bytes read, as on Windows.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, void* lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto file = FileForIo(hFile, lpOverlapped, &FileObject::readable);
  if (!file) return FALSE;
  char* next = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToRead) {
    ssize_t count = read(file->fd, next + done, nNumberOfBytesToRead - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
      kv::platform::SetLastErrorFromErrno();
      return FALSE;
    }
    done += static_cast<DWORD>(count);
    if (count == 0 || !file->regular) break;
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto file = Lookup<FileObject>(hFile, ObjectKind::File);
  if (!file) return FALSE;
  while (fsync(file->fd) != 0) {
    if (errno == EINTR) continue;
    kv::platform::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto file = FileForIo(hFile, nullptr, &FileObject::writable);
  if (!file) return FALSE;
  const off_t position = lseek(file->fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->fd, position) != 0) {
    kv::platform::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}
