// A test's private service-manager root, and the check that nothing of it is left running.
#include "tests/system/ScmTestRoot.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

// A zombie waiting for init to reap it runs no more.
bool Alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

// A monitor holds its lock file's lock and wrote its process id into it; it counts as running
// until the process itself is gone, not only until it lets go of the lock.
bool AnyMonitorRuns(const std::string& runDir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(runDir, error)) {
    if (entry.path().extension() != ".lock") continue;
    int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    long pid = 0;
    std::ifstream(entry.path()) >> pid;
    if (held || Alive(static_cast<pid_t>(pid))) return true;
  }
  return false;
}

ScmTestRoot::ScmTestRoot() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kvscm-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = pattern;
  setenv("KV_SCM_ROOT", root().c_str(), 1);
  setenv("KV_SAMPLE_PIDFILE", (dir_ + "/sample.pid").c_str(), 1);
}

ScmTestRoot::~ScmTestRoot() {
  if (!WaitUntilNothingRuns(10000)) {
    ADD_FAILURE() << "a monitor or service was still running after the test";
    if (Alive(SamplePid())) kill(SamplePid(), SIGKILL);
    WaitUntilNothingRuns(5000);
  }
  for (const char* name :
       {"KV_SCM_ROOT", "KV_SAMPLE_PIDFILE", "KV_SAMPLE_MODE", "KV_SAMPLE_ACCEPT", "KV_SAMPLE_NAME",
        "KV_SAMPLE_REGISTER", "KV_SAMPLE_PENDING_MS", "KV_SCM_START_TIMEOUT_MS"}) {
    unsetenv(name);
  }
  // Monitors and services write their standard error there; a sanitizer report is a failure.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/run", error)) {
    if (entry.path().extension() != ".out") continue;
    std::ifstream file(entry.path());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.find("Sanitizer") != std::string::npos) ADD_FAILURE() << entry.path() << ":\n" << text;
  }
  std::filesystem::remove_all(dir_, error);
}

pid_t ScmTestRoot::SamplePid() const {
  std::ifstream file(dir_ + "/sample.pid");
  long pid = 0;
  file >> pid;
  return static_cast<pid_t>(pid);
}

bool ScmTestRoot::WaitUntilNothingRuns(int milliseconds) const {
  for (int waited = 0; waited <= milliseconds; waited += 20) {
    if (!AnyMonitorRuns(root() + "/run") && !Alive(SamplePid())) return true;
    usleep(20000);
  }
  return false;
}
