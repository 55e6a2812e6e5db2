// POSIX host: registry records are small "key=value" text files, replaced atomically.
#include "platform/scm/ServiceRegistry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/WideText.h"
#include "platform/scm/ScmPaths.h"

namespace kv::scm {
namespace {

// Keeps each service as one text record that is read whole, parsed line by line and replaced whole
// through rename(). Escaping keeps line breaks out of the values, so one line is one field.
// Liveness is kept apart from the records, in flock locks: open handles share a lock on one file,
// a monitor holds another exclusively, and probes try a conflicting lock without waiting.
// RemoveIfDeletionDue joins the two and deletes a marked record once the probes find no holder.
std::string Escaped(const std::wstring& text) {
  std::string out;
  for (char c : platform::ToUtf8(text)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes Escaped in one pass from the left, taking each backslash together with the character
// after it. So two backslashes and an n give one backslash and an n, not a line break. A single
// backslash at the very end is kept.
std::wstring Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += text[i];
    }
  }
  return platform::FromUtf8(out);
}

std::string Serialized(const ServiceRecord& record) {
  std::string text;
  text += "name=" + Escaped(record.name) + "\n";
  text += "display=" + Escaped(record.displayName) + "\n";
  text += "image=" + Escaped(record.imagePath) + "\n";
  text += "description=" + Escaped(record.description) + "\n";
  text += "type=" + std::to_string(record.type) + "\n";
  text += "start=" + std::to_string(record.startType) + "\n";
  text += std::string("deleted=") + (record.markedForDelete ? "1" : "0") + "\n";
  text += "preshutdown=" + std::to_string(record.preshutdownTimeoutMs) + "\n";
  for (const std::wstring& variable : record.environment) text += "env=" + Escaped(variable) + "\n";
  const FailureActions& failure = record.failure;
  text += "reset=" + std::to_string(failure.resetPeriod) + "\n";
  text += "reboot=" + Escaped(failure.rebootMessage) + "\n";
  text += "command=" + Escaped(failure.command) + "\n";
  for (const SC_ACTION& action : failure.actions) {
    text += "action=" + std::to_string(action.Type) + "/" + std::to_string(action.Delay) + "\n";
  }
  return text;
}

void ParseLine(const std::string& line, ServiceRecord* record) {
  size_t equals = line.find('=');
  if (equals == std::string::npos) return;
  std::string field = line.substr(0, equals);
  std::string value = line.substr(equals + 1);
  if (field == "name") record->name = Unescaped(value);
  if (field == "display") record->displayName = Unescaped(value);
  if (field == "image") record->imagePath = Unescaped(value);
  if (field == "description") record->description = Unescaped(value);
  if (field == "type") record->type = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 10));
  if (field == "start") record->startType = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 10));
  if (field == "deleted") record->markedForDelete = value == "1";
  if (field == "preshutdown")
    record->preshutdownTimeoutMs = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 10));
  if (field == "env") record->environment.push_back(Unescaped(value));
  if (field == "reset")
    record->failure.resetPeriod = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 10));
  if (field == "reboot") record->failure.rebootMessage = Unescaped(value);
  if (field == "command") record->failure.command = Unescaped(value);
  if (field == "action") {
    char* rest = nullptr;
    SC_ACTION action{};
    action.Type = static_cast<SC_ACTION_TYPE>(strtoul(value.c_str(), &rest, 10));
    if (*rest == '/') action.Delay = static_cast<DWORD>(strtoul(rest + 1, nullptr, 10));
    record->failure.actions.push_back(action);
  }
}

DWORD ReadWholeFile(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Win32ErrorFromErrno(errno);
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    bytes->append(buffer, static_cast<size_t>(got));
  // Saved before close(), which may change errno.
  int readError = got < 0 ? errno : 0;
  close(fd);
  return readError != 0 ? platform::Win32ErrorFromErrno(readError) : 0;
}

DWORD ParseRecordFile(const std::string& path, ServiceRecord* record) {
  std::string bytes;
  DWORD error = ReadWholeFile(path, &bytes);
  if (error != 0) return error;
  *record = ServiceRecord{};
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    // A last line without a line break still counts; start then passes the end and the loop stops.
    if (end == std::string::npos) end = bytes.size();
    ParseLine(bytes.substr(start, end - start), record);
    start = end + 1;
  }
  // An empty file parses without complaint, so the missing name is what tells that it is no
  // record.
  return record->name.empty() ? ERROR_INVALID_DATA : 0;
}

}  // namespace

DWORD ReplaceFileAtomically(const std::string& path, const std::string& bytes) {
  // Beside the target, because rename() works only within one file system; the process id keeps
  // two processes off the same temporary file.
  std::string temporary = path + ".tmp." + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Win32ErrorFromErrno(errno);
  size_t done = 0;
  int error = 0;
  while (done < bytes.size() && error == 0) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write leaves done unchanged and is tried again; a short one continues after
    // the bytes already written.
    if (wrote < 0 && errno != EINTR) error = errno;
    if (wrote > 0) done += static_cast<size_t>(wrote);
  }
  // The bytes must be on disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (error == 0 && fsync(fd) != 0) error = errno;
  close(fd);
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) unlink(temporary.c_str());
  return error != 0 ? platform::Win32ErrorFromErrno(error) : 0;
}

DWORD ReadRecord(const std::string& root, const std::string& key, ServiceRecord* record) {
  DWORD error = ParseRecordFile(RecordPath(root, key), record);
  return error == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : error;
}

DWORD WriteRecord(const std::string& root, const std::string& key, const ServiceRecord& record) {
  DWORD error = EnsurePrivateDirectory(ServicesDir(root));
  return error != 0 ? error : ReplaceFileAtomically(RecordPath(root, key), Serialized(record));
}

DWORD RemoveRecord(const std::string& root, const std::string& key) {
  if (unlink(RecordPath(root, key).c_str()) != 0) {
    return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : platform::Win32ErrorFromErrno(errno);
  }
  RunPaths run = RunPathsFor(root, key);
  for (const std::string* path :
       {&run.status, &run.history, &run.olderHistory, &run.output, &run.failures}) {
    unlink(path->c_str());
  }
  unlink(OpenHandlesPath(root, key).c_str());
  return 0;
}

int HoldServiceOpen(const std::string& root, const std::string& key, DWORD* error) {
  *error = EnsurePrivateDirectory(ServicesDir(root));
  if (*error != 0) return -1;
  int fd = open(OpenHandlesPath(root, key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = platform::Win32ErrorFromErrno(errno);
    return -1;
  }
  // Shared locks never wait for one another; only a deletion's probe is exclusive, and brief.
  int result;
  do {
    // An flock belongs to this one open(), so several handles in one process each hold their own
    // lock. The caller owns the descriptor and gives up the lock by closing it.
    result = flock(fd, LOCK_SH);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    *error = platform::Win32ErrorFromErrno(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool IsServiceOpen(const std::string& root, const std::string& key) {
  int fd = open(OpenHandlesPath(root, key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The exclusive try is refused while any shared lock exists, one of this same process included.
  // When it is granted, close() gives it up again at once.
  bool open = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return open;
}

bool RemoveIfDeletionDue(const std::string& root, const std::string& key, bool monitorLeaving) {
  ServiceRecord record;
  if (ReadRecord(root, key, &record) != 0) return true;
  if (!record.markedForDelete || IsServiceOpen(root, key)) return false;
  // A leaving monitor still holds its own lock, and this probe would report it as held; without
  // the exception the monitor could not remove its own service.
  if (!monitorLeaving && IsLockHeld(RunPathsFor(root, key).lock)) return false;
  return RemoveRecord(root, key) == 0;
}

DWORD ListRecords(const std::string& root, std::vector<ServiceRecord>* records) {
  records->clear();
  DIR* dir = opendir(ServicesDir(root).c_str());
  // No directory yet means no services, which is an empty list and not an error.
  if (dir == nullptr) return errno == ENOENT ? 0 : platform::Win32ErrorFromErrno(errno);
  while (dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    // A leftover temporary such as a.svc.tmp.42 does not end in .svc and is passed over.
    if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".svc") != 0) continue;
    ServiceRecord record;
    // A record that cannot be read is left out, so that one bad file does not hide the others.
    if (ParseRecordFile(ServicesDir(root) + "/" + file, &record) == 0) records->push_back(record);
  }
  closedir(dir);
  return 0;
}

FileLock::FileLock(const std::string& path, bool wait) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = platform::Win32ErrorFromErrno(errno);
    return;
  }
  int result;
  do {
    result = flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // errno is read before close() can change it. Resetting fd_ makes held() false and leaves the
    // destructor nothing to close.
    error_ = errno == EWOULDBLOCK ? ERROR_BUSY : platform::Win32ErrorFromErrno(errno);
    close(fd_);
    fd_ = -1;
  }
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  // Closing the descriptor drops the lock, and -1 makes a second call do nothing. The file stays:
  // if it were unlinked, a newcomer could lock a new file while a waiter gets the old one.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void FileLock::WriteContents(const std::string& text) {
  // Emptied first, so that a shorter text leaves no tail of a longer one.
  if (fd_ < 0 || ftruncate(fd_, 0) != 0) return;
  if (pwrite(fd_, text.data(), text.size(), 0) < 0) {
    // Only informative: the lock itself is what counts.
  }
}

bool FileLock::StillAt(const std::string& path) const {
  struct stat named {};
  struct stat locked {};
  return fd_ >= 0 && stat(path.c_str(), &named) == 0 && fstat(fd_, &locked) == 0 &&
         named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

bool IsLockHeld(const std::string& path) {
  // Opened without O_CREAT: probing creates nothing, and a missing file reads as not held.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared probe: it never keeps a monitor from starting for longer than this call.
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace kv::scm
