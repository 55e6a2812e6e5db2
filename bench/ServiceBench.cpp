// kvbench-service: the agent against the sample service under the POSIX service manager, on the
// bench's own clock, with nothing attached to either process:
//   start: StartServiceW until QueryServiceStatus shows running;
//   stop:  ControlService(stop) until QueryServiceStatus shows stopped; and the same once the
//          worker holds its call links to the running agent (bursts of --links relayed calls at
//          once open them) and --links front ends stay connected, against the sample's plain
//          stop;
//   idle:  CPU time of the running agent over a span after the logon command (user control 128)
//          went out, from /proc/<pid>/stat (utime+stime) and, finer, the threads' schedstat;
//   footprint: VmRSS of the idle agent against the running sample service.
// The status is asked for again as soon as an answer comes, so a time is good to one round trip
// to the service's monitor. Rounds alternate which service goes first. The agent must be
// installed as KvAgent (KvAgent -i) and the worker running; the sample service is installed here
// and removed at the end.
//
//   kvbench-service --agent PATH --sample PATH [--rounds N] [--links N] [--idle-seconds S]
//
// Prints markdown; exit 1 when a service did not start or stop.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "components/ipc/Endpoint.h"
#include "components/ipc/Frame.h"
#include "platform/Win32.h"
#include "tools/common/ToolPrologue.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kUserLogOn = 128;
constexpr auto kStateTimeout = std::chrono::seconds(20);
// The previous run's monitor leaves shortly after the stop; a start right after it would time
// that wait, not the start.
constexpr auto kSettle = std::chrono::milliseconds(400);
constexpr int kMaxBursts = 8;

struct Options {
  std::string agent;
  std::string sample;
  int rounds = 10;
  int links = 300;
  double idleSeconds = 60;
};

struct Subject {
  Subject(const wchar_t* serviceName, std::string path)
      : name(serviceName), image(std::move(path)) {}
  const wchar_t* name;
  std::string image;
  SC_HANDLE handle = nullptr;
  std::vector<double> startMs, stopMs, linkedStopMs;
  std::vector<long> links;  // the agent's sockets before each stop with links
};

// Milliseconds until the service shows the state, or a negative number on a time-out.
double WaitForState(SC_HANDLE service, DWORD state, Clock::time_point since) {
  SERVICE_STATUS status{};
  while (Clock::now() - since < kStateTimeout) {
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == state) {
      return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    }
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

// The agent's open sockets: its endpoints, its links to the worker and its service channel.
long SocketCount(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return -1;
  long count = 0;
  while (dirent* entry = readdir(fds)) {
    char link[64];
    ssize_t length = readlink((dir + "/" + entry->d_name).c_str(), link, sizeof link - 1);
    if (length > 0 && std::strncmp(link, "socket:", 7) == 0) ++count;
  }
  closedir(fds);
  return count;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t put = send(fd, at, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t got = recv(fd, at, size, MSG_WAITALL);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// count front ends on the agent's Transmit endpoint, every request written before any reply is
// read, so that all of them are relayed at once and the worker opens a call link for each call
// that overlaps; then they hang up, or stay connected in *kept. False when a call was not
// answered.
bool OpenWorkerLinks(int count, std::vector<int>* kept = nullptr) {
  std::string address;
  if (IsFailure(
          kv::ipc::ResolveEndpoint(TestClientModuleId, kv::ipc::Endpoint::Transmit, &address))) {
    return false;
  }
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, address.c_str(), sizeof where.sun_path - 1);
  std::vector<int> fds;
  bool answered = true;
  std::uint8_t request[kv::ipc::kFrameHeaderSize + 64] = {};
  for (int i = 0; i < count && answered; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    kv::ipc::FrameHeader header;
    header.kind = kv::ipc::FrameRequest;
    header.requestId = static_cast<std::uint32_t>(i + 1);
    header.length = 64;
    kv::ipc::EncodeFrameHeader(header, request);
    answered = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
               WriteAll(fd, request, sizeof request);
  }
  std::uint8_t reply[sizeof request];
  for (int fd : fds) answered = answered && ReadAll(fd, reply, sizeof reply);
  if (kept != nullptr) {
    kept->insert(kept->end(), fds.begin(), fds.end());
  } else {
    for (int fd : fds) close(fd);
  }
  return answered && static_cast<int>(fds.size()) == count;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
  return values[at];
}

double Median(const std::vector<double>& values) { return Percentile(values, 0.5); }

// "p25–p75, min–max", the spread of a set of times in ms.
std::string Spread(const std::vector<double>& values) {
  char text[96];
  std::snprintf(text, sizeof text, "%.3f–%.3f, %.3f–%.3f", Percentile(values, 0.25),
                Percentile(values, 0.75), Percentile(values, 0), Percentile(values, 1));
  return text;
}

std::string LoadAverage() {
  std::istringstream fields(ReadText("/proc/loadavg"));
  std::string one, five, fifteen;
  fields >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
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
    else if (arg == "--links")
      options->links = std::stoi(value);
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
    "kvbench-service",
    "kvbench-service --agent PATH --sample PATH [--rounds N] [--links N] [--idle-seconds S]",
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
  const std::string loadBefore = LoadAverage();
  for (int round = 0; round < options.rounds && exitCode == 0; ++round) {
    Subject* order[2] = {&agent, &sample};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    for (Subject* subject : order) {
      std::this_thread::sleep_for(kSettle);
      double start = StartAndWait(*subject);
      // Let the agent's start-up command go out, as it would before anyone stops it.
      std::this_thread::sleep_for(kSettle);
      double stop = start < 0 ? -1 : StopAndWait(*subject);
      if (start < 0 || stop < 0) exitCode = 1;
      subject->startMs.push_back(start);
      subject->stopMs.push_back(stop);
    }
  }
  // The agent with the worker's call links and front ends open, alternating with the sample's
  // plain stop.
  std::vector<int> frontEnds;
  for (int round = 0; round < options.rounds && exitCode == 0 && options.links > 0; ++round) {
    Subject* order[2] = {&agent, &sample};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    for (Subject* subject : order) {
      std::this_thread::sleep_for(kSettle);
      if (StartAndWait(*subject) < 0) exitCode = 1;
      std::this_thread::sleep_for(kSettle);
      if (subject == &agent) {
        // Bursts until the worker's links stop growing: the agent answers some calls of a burst
        // before the last is sent, so one burst opens fewer links than it has calls.
        pid_t pid = FindProcess(agent.image);
        long sockets = SocketCount(pid);
        for (int burst = 0; burst < kMaxBursts && exitCode == 0; ++burst) {
          if (!OpenWorkerLinks(options.links)) {
            std::fprintf(stderr, "kvbench-service: a relayed call was not answered\n");
            exitCode = 1;
          }
          // The front ends' connections wind down before the count.
          std::this_thread::sleep_for(kSettle);
          long now = SocketCount(pid);
          if (now <= sockets) break;
          sockets = now;
        }
        // And the front ends of one more burst stay connected through the stop.
        if (!OpenWorkerLinks(options.links, &frontEnds)) exitCode = 1;
        agent.links.push_back(SocketCount(pid));
      }
      double stop = StopAndWait(*subject);
      if (stop < 0) exitCode = 1;
      subject->linkedStopMs.push_back(stop);
      for (int fd : frontEnds) close(fd);
      frontEnds.clear();
    }
  }
  const std::string loadAfter = LoadAverage();

  std::printf(
      "### Service latency (%d rounds each, alternating; the bench's clock, untraced; ms)\n\n"
      "Load average (1, 5, 15 min) before %s, after %s.\n\n",
      options.rounds, loadBefore.c_str(), loadAfter.c_str());
  std::printf(
      "| | KvAgent p50 | spread (p25–p75, min–max) | KvSampleService p50 | spread | agent − sample "
      "| agent ÷ sample | goal |\n|---|---|---|---|---|---|---|---|\n");
  auto row = [](const char* what, const std::vector<double>& a, const std::vector<double>& b,
                const char* goal, bool met) {
    std::printf("| %s | %.3f | %s | %.3f | %s | %+.3f | %.2f | %s: %s |\n", what, Median(a),
                Spread(a).c_str(), Median(b), Spread(b).c_str(), Median(a) - Median(b),
                Median(a) / Median(b), goal, met ? "met" : "MISSED");
  };
  row("start to running", agent.startMs, sample.startMs, "÷ ≤ 1.1",
      Median(agent.startMs) <= 1.1 * Median(sample.startMs));
  row("stop control to stopped", agent.stopMs, sample.stopMs, "− ≤ +0.15 ms",
      Median(agent.stopMs) - Median(sample.stopMs) <= 0.15);
  if (!agent.linkedStopMs.empty()) {
    std::vector<double> sockets(agent.links.begin(), agent.links.end());
    char what[160];
    std::snprintf(what, sizeof what,
                  "stop control to stopped, the agent with %d front ends connected after "
                  "bursts of %d relayed calls at once (%.0f sockets open, median)",
                  options.links, options.links, Median(sockets));
    row(what, agent.linkedStopMs, sample.linkedStopMs, "− ≤ +0.5 ms",
        Median(agent.linkedStopMs) - Median(sample.linkedStopMs) <= 0.5);
  }
  std::printf("\n");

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
