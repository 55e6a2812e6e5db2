// POSIX host: the service monitor's status file and history.
#include "platform/scm/MonitorRecords.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/RecordFile.h"
#include "platform/scm/MonitorProtocol.h"

namespace kv::scm {
namespace {

// A file system that cannot reserve (no fallocate) runs without the reserve.
bool Reserve(int fd, size_t bytes) {
  return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0 ||
         errno == EOPNOTSUPP || errno == ENOSYS;
}

}  // namespace

MonitorRecords::MonitorRecords(std::string root, std::string key, RunPaths paths)
    : root_(std::move(root)), key_(std::move(key)), paths_(std::move(paths)) {}

MonitorRecords::~MonitorRecords() { Close(); }

DWORD MonitorRecords::Begin(const SERVICE_STATUS& initial) {
  DWORD error = 0;
  statusFd_ =
      platform::OpenRecordFile(paths_.status.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0, &error);
  if (statusFd_ < 0) return error;
  // The history is of this run alone.
  unlink(paths_.olderHistory.c_str());
  error = OpenHistory();
  if (error != 0) return error;
  if (!Reserve(statusFd_, sizeof(StatusFile)) ||
      !Reserve(historyFd_, kReservedHistoryReports * sizeof(KV_SERVICE_REPORT)) ||
      !WriteStatusFile(initial, false)) {
    return ERROR_DISK_FULL;
  }
  return 0;
}

DWORD MonitorRecords::OpenHistory() {
  DWORD error = 0;
  historyFd_ = platform::OpenRecordFile(paths_.history.c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0, &error);
  historyBytes_ = 0;
  return historyFd_ < 0 ? error : 0;
}

void MonitorRecords::Record(const SERVICE_STATUS& status) {
  // Past the cap the oldest waiting reports are given up.
  constexpr size_t kUnwrittenCap = 4096;
  if (unwritten_.size() == kUnwrittenCap) {
    unwritten_.pop_front();
    ++dropped_;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const ULONGLONG unixTimeMs =
      static_cast<ULONGLONG>(now.tv_sec) * 1000 + static_cast<ULONGLONG>(now.tv_nsec) / 1000000;
  unwritten_.push_back(KV_SERVICE_REPORT{status, 0, unixTimeMs});
  FlushHistory();
  WriteStatusFile(status, false);
}

void MonitorRecords::Finish(const SERVICE_STATUS& last) {
  constexpr int kAttempts = 20;
  constexpr useconds_t kPauseUs = 100000;
  bool written = false;
  for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
    if (attempt > 0) usleep(kPauseUs);
    FlushHistory();
    written = WriteStatusFile(last, true) && fsync(statusFd_) == 0 && unwritten_.empty();
  }
  if (Lost() != 0) {
    syslog(LOG_DAEMON | LOG_ERR,
           "kvscm-monitor: service %s: %u status reports of the run are lost under %s; the last: "
           "state %lu, exit code %lu",
           key_.c_str(), Lost(), root_.c_str(), static_cast<unsigned long>(last.dwCurrentState),
           static_cast<unsigned long>(last.dwWin32ExitCode));
  }
}

void MonitorRecords::Discard() {
  if (statusFd_ >= 0) unlink(paths_.status.c_str());
}

void MonitorRecords::Close() {
  if (historyFd_ >= 0) close(historyFd_);
  historyFd_ = -1;
  if (statusFd_ >= 0) close(statusFd_);
  statusFd_ = -1;
}

void MonitorRecords::Complain(const char* what, DWORD error) const {
  syslog(LOG_DAEMON | LOG_ERR, "kvscm-monitor: service %s: %s under %s (error %lu)", key_.c_str(),
         what, root_.c_str(), static_cast<unsigned long>(error));
}

bool MonitorRecords::WriteStatusFile(const SERVICE_STATUS& status, bool finished) {
  StatusFile file{status, Lost(), finished ? 1u : 0u};
  return statusFd_ >= 0 &&
         pwrite(statusFd_, &file, sizeof file, 0) == static_cast<ssize_t>(sizeof file);
}

void MonitorRecords::FlushHistory() {
  while (!unwritten_.empty() && historyFd_ >= 0) {
    if (!WriteReport(unwritten_.front())) {
      if (!complained_) {
        Complain("status reports cannot be written to the history",
                 platform::Win32ErrorFromErrno(errno));
      }
      complained_ = true;
      return;
    }
    unwritten_.pop_front();
  }
}

// Whole or not at all: a report cut short by a full file system is cut off again, so that the
// reports after it stay where a reader looks for them.
bool MonitorRecords::WriteReport(const KV_SERVICE_REPORT& report) {
  if (historyBytes_ + sizeof report > kHistoryCapBytes && !MoveHistoryAside()) return false;
  ssize_t written = write(historyFd_, &report, sizeof report);
  if (written == static_cast<ssize_t>(sizeof report)) {
    historyBytes_ += sizeof report;
    return true;
  }
  int cause = errno;
  if (written > 0 && ftruncate(historyFd_, static_cast<off_t>(historyBytes_)) != 0) {
    // The torn report stays; a reader stops at it.
  }
  errno = written >= 0 ? ENOSPC : cause;
  return false;
}

// The full file becomes the older part whole; a new one takes its name and, where it can, its
// own reserve.
bool MonitorRecords::MoveHistoryAside() {
  if (rename(paths_.history.c_str(), paths_.olderHistory.c_str()) != 0) return false;
  close(historyFd_);
  if (OpenHistory() != 0) return false;
  Reserve(historyFd_, kReservedHistoryReports * sizeof(KV_SERVICE_REPORT));
  return true;
}

}  // namespace kv::scm
