// kvbench-trace: ILog::Write of the agent's failure trace against a raw write() of the bytes that
// Write puts in the file, to the same file, on one thread and on eight. Afterwards every line of
// the file is read back: each must be one whole trace line or one whole raw line, so that lines
// written by several threads at once are shown not to interleave.
//
//   kvbench-trace [Google Benchmark flags]   (KV_LOG_DIR and the log size are set here)
//
// Exit 1 when the logger cannot be had or a line in the file is not whole.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include <benchmark/benchmark.h>

#include "framework/ComponentInterfaces.h"
#include "framework/ResultCode.h"
#include "platform/Win32.h"
#include "tools/common/ToolPrologue.h"

namespace {

constexpr const wchar_t* kFailureFormat = L"FUN-->%s,LINE-->%d. Err=%d,Ret=0x%x(line:%d)\n";
// What the relay callback writes when a send fails: Service::ReceiveData, line 551.
constexpr const wchar_t* kFunction = L"Service::ReceiveData";
constexpr int kLine = 551;
constexpr ResultCode kCode = 0x22106005;

ILog* g_log = nullptr;
int g_rawFd = -1;
std::string g_rawLine;  // one line exactly as ILog::Write leaves it, "\n" included
std::string g_logPath;

void WriteTrace() {
  g_log->Write(1, AgentTraceTag, kFailureFormat, kFunction, kLine, 0, kCode,
               static_cast<int>(LineOf(kCode)));
}

void BM_ILogWrite(benchmark::State& state) {
  for (auto _ : state) WriteTrace();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ILogWrite)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawWrite(benchmark::State& state) {
  for (auto _ : state) {
    ssize_t written = write(g_rawFd, g_rawLine.data(), g_rawLine.size());
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWrite)->Threads(1)->Threads(8)->UseRealTime();

ILog* LoadLogger() {
  HMODULE module = LoadLibraryA(KV_BIN_DIR "/CodeLog.dll");
  if (module == nullptr) return nullptr;
  auto create = reinterpret_cast<KvCreateObjectFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "KvCreateObject")));
  IKvCreator* creator = nullptr;
  if (create == nullptr || create(KvCreatorVersion, LogInterfaceId, &creator) != 0) return nullptr;
  ILog* log = nullptr;
  if (auto* typed = dynamic_cast<CKvBaseCreator<ILog>*>(creator)) log = typed->GetInterface();
  creator->Release();
  return log;
}

std::string LastLine(const std::string& path) {
  std::ifstream file(path);
  std::string line, last;
  while (std::getline(file, line)) last = line;
  return last + "\n";
}

// Every line whole: a trace line (time, [pid:tid], level, tag, the message) or the raw copy.
bool VerifyLines(const std::string& path) {
  std::regex traceLine(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+:\d+\] L1 6000 )"
      R"(FUN-->Service::ReceiveData,LINE-->551\. Err=0,Ret=0x22106005\(line:545\)(\\n)?)");
  std::string raw = g_rawLine.substr(0, g_rawLine.size() - 1);
  std::ifstream file(path);
  std::string line;
  unsigned long long lines = 0, traces = 0, raws = 0, broken = 0;
  while (std::getline(file, line)) {
    ++lines;
    if (line == raw) {
      ++raws;
    } else if (std::regex_match(line, traceLine)) {
      ++traces;
    } else {
      if (broken < 3)
        std::fprintf(stderr, "kvbench-trace: broken line %llu: %s\n", lines, line.c_str());
      ++broken;
    }
  }
  std::printf(
      "verify: %llu lines in %s: %llu ILog::Write lines, %llu raw lines, %llu broken or "
      "interleaved\n",
      lines, path.c_str(), traces, raws, broken);
  return broken == 0 && lines > 0;
}

constexpr kv::tools::Tool kTool = {
    "kvbench-trace", "kvbench-trace [--benchmark_min_time=S] [--benchmark_out=FILE] [...]",
    "ILog::Write through CodeLog.dll against write() of the very bytes of one such line to the\n"
    "same O_APPEND file, then a check that no line is broken or interleaved. Takes Google\n"
    "Benchmark's flags, such as --benchmark_list_tests and --benchmark_filter=RE.\n"
    "Exit status: 0, 1 when the logger cannot be loaded or a line is broken, 2 for an unknown\n"
    "flag.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (int answered = kv::tools::AnswerHelpOrVersion(kTool, argc, argv); answered >= 0)
    return answered;
  char dir[] = "/tmp/kvbench-trace.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("KV_LOG_DIR", dir, 1);
  // Keep every line in one file, so that all of them can be checked afterwards.
  setenv("KV_LOG_MAX_BYTES", "1000000000000", 1);
  g_logPath = std::string(dir) + "/kvbench-trace.log";
  g_log = LoadLogger();
  if (g_log == nullptr) {
    std::fprintf(stderr, "kvbench-trace: no logger from %s/CodeLog.dll\n", KV_BIN_DIR);
    return 1;
  }
  WriteTrace();
  g_rawLine = LastLine(g_logPath);
  g_rawFd = open(g_logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (g_rawFd < 0) return 1;
  std::printf("line: %s", g_rawLine.c_str());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(g_rawFd);

  bool whole = VerifyLines(g_logPath);
  unlink(g_logPath.c_str());
  rmdir(dir);
  return whole ? 0 : 1;
}
