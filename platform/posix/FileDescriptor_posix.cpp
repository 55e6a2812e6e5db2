// POSIX host: a file handle's descriptor for the rest of the platform layer.
//
// The lookup takes the handle table's lock. From inside a crash that is no more risk than the
// CreateFileW that made the handle a moment before on the same thread.
#include "platform/posix/FileDescriptor.h"

#include "platform/posix/FileObject.h"

int KvPlatformFileDescriptor(HANDLE hFile) {
  using namespace kv::platform;
  auto file = Lookup<FileObject>(hFile, ObjectKind::File);
  return file ? file->fd : -1;
}
