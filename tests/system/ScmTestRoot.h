// A fresh service-manager root in a temporary directory for one test, and the check that the
// test leaves no monitor or service process behind.
#pragma once

#include <sys/types.h>

#include <string>

// The process exists and is not a zombie.
bool Alive(pid_t pid);
// A monitor under the root's run directory still holds its lock or still runs.
bool AnyMonitorRuns(const std::string& runDir);

class ScmTestRoot {
 public:
  // Sets KV_SCM_ROOT to DIR/root and KV_SAMPLE_PIDFILE to DIR/sample.pid.
  ScmTestRoot();
  // Ends whatever is still running (a test failure in itself) and removes the directory.
  ~ScmTestRoot();
  ScmTestRoot(const ScmTestRoot&) = delete;
  ScmTestRoot& operator=(const ScmTestRoot&) = delete;

  const std::string& dir() const { return dir_; }
  std::string root() const { return dir_ + "/root"; }
  // The last sample service's process id, 0 when none has written one.
  pid_t SamplePid() const;
  // True once no monitor holds its lock under the root and the sample process is gone.
  bool WaitUntilNothingRuns(int milliseconds) const;

 private:
  std::string dir_;
};
