// Internal to KvPlatform: a file handle is a descriptor and the access it was opened for.
#pragma once

#include <unistd.h>

#include "platform/posix/HandleTable.h"

namespace kv::platform {

class FileObject : public KernelObject {
 public:
  FileObject(int fd, bool readable, bool writable, bool regular)
      : KernelObject(ObjectKind::File),
        fd(fd),
        readable(readable),
        writable(writable),
        regular(regular) {}
  ~FileObject() override {
    close(fd);
    if (shareFd >= 0) close(shareFd);
  }
  const int fd;
  const bool readable;
  const bool writable;
  const bool regular;  // a regular file reads in full; pipes and devices return what they have
  int shareFd = -1;    // holds the share-mode locks of this open (ShareMode.h), or -1
};

}  // namespace kv::platform
