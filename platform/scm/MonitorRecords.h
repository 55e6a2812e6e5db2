// Internal to KvPlatform: a service monitor's record keeping, the run's status file and the
// history of its reports (each with the time it came) under root/run, both opened as private
// record files. Room for both is taken when the run begins, so that a
// file system that fills up during the run cannot take them; reports that cannot be written
// wait, in order, and go out with the next one that can be. The history is capped
// (kHistoryCapBytes): at the cap it moves to KEY.history.1 whole and a new file starts.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>

#include "platform/Win32.h"
#include "platform/scm/ScmPaths.h"
#include "platform/scm/ServiceManagerExtensions.h"

namespace kv::scm {

class MonitorRecords {
 public:
  MonitorRecords(std::string root, std::string key, RunPaths paths);
  ~MonitorRecords();
  MonitorRecords(const MonitorRecords&) = delete;
  MonitorRecords& operator=(const MonitorRecords&) = delete;

  // Opens both files anew and reserves their room, the status file holding initial. 0, the
  // open's error, or ERROR_DISK_FULL when the room cannot be had (the start then fails).
  DWORD Begin(const SERVICE_STATUS& initial);
  // One report: appended to the history and written as the current status. The service goes on
  // whether or not it can be written.
  void Record(const SERVICE_STATUS& status);
  // The end of the run, retried for a while so that space freed meanwhile still saves it; what
  // is lost after that is told to syslog.
  void Finish(const SERVICE_STATUS& last);
  // A run that never began leaves no status file.
  void Discard();
  void Close();
  // Reports of the run that are not in the history (waiting or given up).
  uint32_t Lost() const { return static_cast<uint32_t>(unwritten_.size() + dropped_); }

  // The root's records are what the service manager tells; when they fail, syslog says so.
  void Complain(const char* what, DWORD error) const;

 private:
  bool WriteStatusFile(const SERVICE_STATUS& status, bool finished);
  void FlushHistory();
  bool WriteReport(const KV_SERVICE_REPORT& report);
  bool MoveHistoryAside();
  DWORD OpenHistory();

  std::string root_;
  std::string key_;
  RunPaths paths_;
  int statusFd_ = -1;
  int historyFd_ = -1;
  size_t historyBytes_ = 0;                  // whole reports in the current history file
  std::deque<KV_SERVICE_REPORT> unwritten_;  // each with the time the monitor took it
  uint32_t dropped_ = 0;
  bool complained_ = false;
};

}  // namespace kv::scm
