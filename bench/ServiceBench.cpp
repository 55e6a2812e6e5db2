// kvbench-service: the agent against the sample service under the POSIX service manager.
//   start: StartServiceW until QueryServiceStatus shows running;
//   stop:  ControlService(stop) until QueryServiceStatus shows stopped; and, from kernel-side
//          timestamps (strace -ttt on the service's monitor), from the monitor's send of the stop
//          control on the service's channel to its receipt of the stopped report;
//   idle:  CPU time of the running agent over a span after the logon command (user control 128)
//          went out, from /proc/<pid>/stat (utime+stime) and, finer, the threads' schedstat;
//   footprint: VmRSS of the idle agent against the running sample service.
// Rounds alternate which service goes first. The agent must be installed as KvAgent (KvAgent -i)
// and the worker running; the sample service is installed here and removed at the end.
//
//   kvbench-service --agent PATH --sample PATH [--rounds N] [--idle-seconds S]
//
// Prints markdown; exit 1 when a service did not start or stop.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Win32.h"
#include "tools/common/ToolPrologue.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kUserLogOn = 128;
constexpr auto kPollInterval = std::chrono::microseconds(500);
constexpr auto kStateTimeout = std::chrono::seconds(20);
// The previous run's monitor leaves shortly after the stop; a start right after it would time
// that wait, not the start.
constexpr auto kSettle = std::chrono::milliseconds(400);

struct Options {
  std::string agent;
  std::string sample;
  int rounds = 10;
  double idleSeconds = 60;
};

struct Subject {
  Subject(const wchar_t* serviceName, std::string path)
      : name(serviceName), image(std::move(path)) {}
  const wchar_t* name;
  std::string image;
  SC_HANDLE handle = nullptr;
  std::vector<double> startMs, stopMs, tracedStopMs;
};

// Milliseconds until the service shows the state, or a negative number on a time-out.
double WaitForState(SC_HANDLE service, DWORD state, Clock::time_point since) {
  SERVICE_STATUS status{};
  while (Clock::now() - since < kStateTimeout) {
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == state) {
      return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return -1;
}

double StartAndWait(const Subject& subject) {
  Clock::time_point begin = Clock::now();
  if (!StartServiceW(subject.handle, 0, nullptr)) {
    std::fprintf(stderr, "kvbench-service: StartServiceW failed with %lu\n",
                 static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  return WaitForState(subject.handle, SERVICE_RUNNING, begin);
}

double StopAndWait(const Subject& subject) {
  SERVICE_STATUS status{};
  Clock::time_point begin = Clock::now();
  if (!ControlService(subject.handle, SERVICE_CONTROL_STOP, &status)) {
    std::fprintf(stderr, "kvbench-service: stop failed with %lu\n",
                 static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  return WaitForState(subject.handle, SERVICE_STOPPED, begin);
}

std::string ReadText(const std::string& path);

// The monitor's process id, from its lock file under the manager's root.
pid_t MonitorOf(const wchar_t* serviceName) {
  const char* root = std::getenv("KV_SCM_ROOT");
  if (root == nullptr) return -1;
  std::string key;
  for (const wchar_t* c = serviceName; *c != 0; ++c)
    key += static_cast<char>(std::tolower(static_cast<int>(*c)));
  return static_cast<pid_t>(
      std::atol(ReadText(std::string(root) + "/run/" + key + ".lock").c_str()));
}

// strace -ttt on the monitor. The channel's messages start with the protocol's magic and type
// (4 = control, 2 = status report); a status report carries the state at byte 28.
class StopTrace {
 public:
  explicit StopTrace(pid_t monitor) {
    char path[] = "/tmp/kvbench-stop.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    close(fd);
    output_ = path;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    std::vector<std::string> words = {"strace",
                                      "-ttt",
                                      "-xx",
                                      "-s",
                                      "64",
                                      "-e",
                                      "trace=sendto,recvfrom,sendmsg,recvmsg",
                                      "-o",
                                      output_,
                                      "-p",
                                      std::to_string(monitor)};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    if (posix_spawnp(&strace_, "strace", &actions, nullptr, argv.data(), environ) != 0)
      strace_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    // strace says so on its standard error once the monitor is attached.
    std::string said;
    char buffer[256];
    ssize_t got;
    while (strace_ > 0 && said.find("attached") == std::string::npos &&
           (got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
      said.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    attached_ = said.find("attached") != std::string::npos;
  }
  ~StopTrace() {
    if (strace_ > 0) {
      kill(strace_, SIGINT);
      waitpid(strace_, nullptr, 0);
    }
    if (!output_.empty()) unlink(output_.c_str());
  }
  bool attached() const { return attached_; }

  // Milliseconds from the stop control's send to the stopped report's receipt; -1 if not seen.
  // Waits for strace to end with the monitor.
  double StopMs() {
    if (strace_ > 0) {
      waitpid(strace_, nullptr, 0);
      strace_ = -1;
    }
    std::istringstream lines(ReadText(output_));
    std::string line;
    double sent = -1, stopped = -1;
    while (std::getline(lines, line)) {
      std::size_t quote = line.find("\"\\x4d\\x53\\x56\\x4b");
      if (quote == std::string::npos) continue;
      // Each byte is four characters: \xNN.
      auto byteAt = [&](std::size_t index) {
        std::size_t at = quote + 1 + index * 4 + 2;
        return at + 2 <= line.size() ? std::stoi(line.substr(at, 2), nullptr, 16) : -1;
      };
      double when = std::atof(line.c_str());
      bool isSend =
          line.find(" sendto(") != std::string::npos || line.find(" sendmsg(") != std::string::npos;
      if (isSend && byteAt(4) == 4 && sent < 0) sent = when;
      if (!isSend && byteAt(4) == 2 && byteAt(28) == static_cast<int>(SERVICE_STOPPED) &&
          sent >= 0 && stopped < 0) {
        stopped = when;
      }
    }
    return sent >= 0 && stopped >= 0 ? (stopped - sent) * 1000.0 : -1;
  }

 private:
  std::string output_;
  pid_t strace_ = -1;
  bool attached_ = false;
};

// The process running the image (the service manager does not give out process ids).
pid_t FindProcess(const std::string& image) {
  char wanted[PATH_MAX];
  if (realpath(image.c_str(), wanted) == nullptr) return -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char link[PATH_MAX];
    std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    ssize_t length = readlink(exe.c_str(), link, sizeof link - 1);
    if (length <= 0) continue;
    link[length] = '\0';
    if (std::strcmp(link, wanted) == 0) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// utime + stime of every thread, in clock ticks.
long long StatTicks(pid_t pid) {
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Nanoseconds on a CPU, summed over the process's threads.
long long ScheduledNs(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return -1;
  long long total = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream fields(ReadText(dir + "/" + entry->d_name + "/schedstat"));
    long long ns = 0;
    if (fields >> ns) total += ns;
  }
  closedir(tasks);
  return total;
}

long ThreadCount(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return -1;
  long count = 0;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

long StatusKib(pid_t pid, const char* key) {
  std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Max(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    std::string value = argv[i + 1];
    if (arg == "--agent")
      options->agent = value;
    else if (arg == "--sample")
      options->sample = value;
    else if (arg == "--rounds")
      options->rounds = std::stoi(value);
    else if (arg == "--idle-seconds")
      options->idleSeconds = std::stod(value);
    else
      return false;
  }
  return argc % 2 == 1 && !options->agent.empty() && !options->sample.empty() &&
         options->rounds > 0;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

constexpr kv::tools::Tool kTool = {
    "kvbench-service", "kvbench-service --agent PATH --sample PATH [--rounds N] [--idle-seconds S]",
    "The agent against the sample service under the POSIX service manager: start and stop\n"
    "latency, idle CPU after the logon command and resident memory. The agent must be installed\n"
    "(KvAgent -i) and the worker running; the sample service is installed here and removed at\n"
    "the end. Prints markdown. Exit status: 0, 1 when a service did not start or stop, 2 when\n"
    "used wrongly.\n"};

int main(int argc, char** argv) {
  if (int answered = kv::tools::AnswerHelpOrVersion(kTool, argc, argv); answered >= 0)
    return answered;
  Options options;
  if (!ParseOptions(argc, argv, &options)) return kv::tools::UsageError(kTool);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    std::fprintf(stderr, "kvbench-service: OpenSCManagerW failed with %lu\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  Subject agent(L"KvAgent", options.agent);
  Subject sample(L"KvSample", options.sample);
  agent.handle = OpenServiceW(manager, agent.name, SERVICE_ALL_ACCESS);
  std::wstring samplePath = Wide(options.sample);
  sample.handle =
      CreateServiceW(manager, sample.name, L"KvAgent benchmark sample", SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                     samplePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (agent.handle == nullptr || sample.handle == nullptr) {
    std::fprintf(stderr, "kvbench-service: the services are not there (%lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  int exitCode = 0;
  for (int round = 0; round < options.rounds && exitCode == 0; ++round) {
    Subject* order[2] = {&agent, &sample};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    for (Subject* subject : order) {
      std::this_thread::sleep_for(kSettle);
      double start = StartAndWait(*subject);
      // Let the agent's start-up command go out, as it would before anyone stops it.
      std::this_thread::sleep_for(kSettle);
      std::unique_ptr<StopTrace> trace;
      if (start >= 0) trace = std::make_unique<StopTrace>(MonitorOf(subject->name));
      double stop = start < 0 ? -1 : StopAndWait(*subject);
      double traced = trace && trace->attached() ? trace->StopMs() : -1;
      if (start < 0 || stop < 0) exitCode = 1;
      subject->startMs.push_back(start);
      subject->stopMs.push_back(stop);
      if (traced >= 0) subject->tracedStopMs.push_back(traced);
    }
  }

  std::printf("### Service latency (%d rounds each, alternating; median, worst)\n\n",
              options.rounds);
  std::printf("| | KvAgent | KvSampleService | ratio | goal |\n|---|---|---|---|---|\n");
  double startRatio = Median(agent.startMs) / Median(sample.startMs);
  double stopRatio = Median(agent.stopMs) / Median(sample.stopMs);
  std::printf(
      "| start to running, ms | %.1f (worst %.1f) | %.1f (worst %.1f) | %.2f | ≤ 1.5: %s |\n",
      Median(agent.startMs), Max(agent.startMs), Median(sample.startMs), Max(sample.startMs),
      startRatio, startRatio <= 1.5 ? "met" : "MISSED");
  std::printf(
      "| stop to stopped, ms | %.1f (worst %.1f) | %.1f (worst %.1f) | %.2f | ≤ 1.2 and far below "
      "5000 ms: %s |\n\n",
      Median(agent.stopMs), Max(agent.stopMs), Median(sample.stopMs), Max(sample.stopMs), stopRatio,
      stopRatio <= 1.2 && Max(agent.stopMs) < 500 ? "met" : "MISSED");
  double tracedExtra = Median(agent.tracedStopMs) - Median(sample.tracedStopMs);
  std::printf(
      "Stop control to stopped report from the monitor's strace -ttt timestamps (%zu and %zu "
      "rounds traced): "
      "KvAgent p50 %.3f ms (worst %.3f), KvSampleService p50 %.3f ms (worst %.3f); agent over "
      "sample "
      "%+.3f ms, goal ≤ +0.3 ms: %s.\n\n",
      agent.tracedStopMs.size(), sample.tracedStopMs.size(), Median(agent.tracedStopMs),
      Max(agent.tracedStopMs), Median(sample.tracedStopMs), Max(sample.tracedStopMs), tracedExtra,
      agent.tracedStopMs.empty() || sample.tracedStopMs.empty() ? "NOT MEASURED"
      : tracedExtra <= 0.3                                      ? "met"
                                                                : "MISSED");

  if (exitCode == 0 && options.idleSeconds > 0) {
    std::this_thread::sleep_for(kSettle);
    double agentStart = StartAndWait(agent);
    std::this_thread::sleep_for(kSettle);
    double sampleStart = StartAndWait(sample);
    SERVICE_STATUS status{};
    // The control returns once the handler, and with it the logon command, is done.
    bool logon = ControlService(agent.handle, kUserLogOn, &status) != FALSE;
    pid_t agentPid = FindProcess(agent.image);
    pid_t samplePid = FindProcess(sample.image);
    if (agentStart < 0 || sampleStart < 0 || !logon || agentPid <= 0 || samplePid <= 0) {
      std::fprintf(stderr, "kvbench-service: the idle run could not start\n");
      exitCode = 1;
    } else {
      long long ticksBefore = StatTicks(agentPid);
      long long nsBefore = ScheduledNs(agentPid);
      Clock::time_point begin = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(options.idleSeconds));
      double span = std::chrono::duration<double>(Clock::now() - begin).count();
      long long ticks = StatTicks(agentPid) - ticksBefore;
      double schedMs = (ScheduledNs(agentPid) - nsBefore) / 1e6;
      double tickMs = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
      long agentRss = StatusKib(agentPid, "VmRSS:");
      long sampleRss = StatusKib(samplePid, "VmRSS:");
      std::printf("### Idle cost and footprint\n\n");
      std::printf("| | figure | goal |\n|---|---|---|\n");
      std::printf(
          "| agent CPU over %.1f s after the logon command, /proc/<pid>/stat utime+stime | %lld "
          "ticks = %.0f ms (tick %.0f ms) | < 5 ms: %s |\n",
          span, ticks, ticks * tickMs, tickMs, ticks * tickMs < 5 ? "met" : "MISSED");
      std::printf(
          "| the same from the threads' schedstat (ns resolution) | %.3f ms | < 5 ms: %s |\n",
          schedMs, schedMs < 5 ? "met" : "MISSED");
      std::printf("| VmRSS KvAgent (%ld threads) | %ld KiB | |\n", ThreadCount(agentPid), agentRss);
      std::printf("| VmRSS KvSampleService (%ld threads) | %ld KiB | |\n", ThreadCount(samplePid),
                  sampleRss);
      double extraMib = (agentRss - sampleRss) / 1024.0;
      std::printf("| agent over sample | %+.2f MiB | ≤ +3 MiB: %s |\n\n", extraMib,
                  extraMib <= 3 ? "met" : "MISSED");
    }
    StopAndWait(agent);
    StopAndWait(sample);
  }
  DeleteService(sample.handle);
  CloseServiceHandle(sample.handle);
  CloseServiceHandle(agent.handle);
  CloseServiceHandle(manager);
  return exitCode;
}
