// worker: the product's worker peer. Listens on the worker endpoint for command packets,
// connects to the Dispatch endpoint (again and again, whenever it is not connected) and answers
// what is relayed to it; see WorkerAnswers.h for the answers.
//
//   worker [--log FILE] [--task-running] [--relay-result 0xN] [--quiet-relay] [--dir DIR]
//
// A task runs while --task-running was given and SIGUSR2 has not cleared it (SIGUSR1 sets it
// again; POSIX only), or while the file "task-running" exists (TaskFlag.h says where). SIGINT or
// SIGTERM (Ctrl+C or Ctrl+Break on Windows) ends the worker. Every request leaves one line on
// standard output and in the log file, except relayed requests under --quiet-relay (for the
// benchmarks: an echo that writes nothing, as the minimal relay's).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "components/ipc/Budgets.h"
#include "components/ipc/Endpoint.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/Server.h"
#include "tools/common/ToolHost.h"
#include "tools/common/ToolPrologue.h"
#include "tools/worker/LineOut.h"
#include "tools/worker/TaskFlag.h"
#include "tools/worker/WorkerAnswers.h"

namespace {

using kv::ipc::Endpoint;
using kv::worker::WorkerModuleId;

constexpr std::size_t kMaxDispatchLinks = 8;
// Call links: each carries one of the agent's calls at a time, so that a call costs no thread
// hand-off on either side; there are as many as the agent's calls overlap, up to the front ends
// a relay serves.
constexpr std::size_t kMaxCallLinks = 1024;
// Call links connected side by side when many are wanted at once.
constexpr std::size_t kLinkConnectors = 32;

struct Options {
  const char* logPath = nullptr;
  bool taskRunning = false;
  ResultCode relayResult = 0;
  bool quietRelay = false;
};

class Worker {
 public:
  explicit Worker(const Options& options) : options_(options), taskRunning_(options.taskRunning) {}

  bool Start() {
    std::string address;
    if (IsFailure(kv::ipc::ResolveEndpoint(WorkerModuleId, Endpoint::Worker, &address))) {
      std::fprintf(stderr, "worker: the endpoint directory is not usable\n");
      return false;
    }
    flagFile_ = kv::worker::TaskFlagPath(address);
    if (options_.logPath != nullptr && !lines_.OpenLog(options_.logPath)) {
      std::fprintf(stderr, "worker: cannot open %s\n", options_.logPath);
      return false;
    }
    ResultCode listening = commands_.Start(Endpoint::Worker);
    if (IsFailure(listening)) {
      std::fprintf(stderr, "worker: cannot listen on %s (0x%x)\n", address.c_str(), listening);
      return false;
    }
    connector_ = std::thread(&Worker::StayConnected, this);
    Log("worker listening on " + address);
    return true;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (connector_.joinable()) connector_.join();
    commands_.Stop();
  }

  void SetTaskRunning(bool running) {
    taskRunning_ = running;
    Log(running ? "task-running=yes" : "task-running=no");
  }

 private:
  ResultCode Handle(const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
                    std::uint32_t* replySize) {
    kv::worker::Answer answer = kv::worker::AnswerRequest(
        data, size, [this] { return TaskRunning(); }, options_.relayResult);
    std::uint32_t copied = answer.replySize < *replySize ? answer.replySize : *replySize;
    std::memcpy(reply, data, copied);
    *replySize = copied;
    if (!(answer.relayed && options_.quietRelay)) Log(answer.logLine);
    return answer.result;
  }

  bool TaskRunning() const { return taskRunning_.load() || kv::worker::FileExists(flagFile_); }

  // The agent comes and goes; the worker outlives it and connects again when it is back.
  void StayConnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      std::uint64_t group = nextGroup_ += 2;  // odd, so never 0: each set of links its own group
      lock.unlock();
      Links links;
      Links callLinks;
      if (std::shared_ptr<kv::ipc::PeerConnection> first = ConnectLink(group, false)) {
        links.push_back(std::move(first));
        Log("dispatch connected");
      }
      lock.lock();
      linkCount_ = links.size();
      callLinksWanted_ = 0;
      while (!stopping_ && !links.empty() && !AnyEnded(links)) {
        if (moreLinks_ && links.size() < kMaxDispatchLinks) {
          lock.unlock();
          std::shared_ptr<kv::ipc::PeerConnection> link = ConnectLink(group, false);
          lock.lock();
          if (link) links.push_back(std::move(link));
          linkCount_ = links.size();
        }
        moreLinks_ = false;
        AddCallLinks(lock, group, &callLinks, links);
        changed_.wait_for(lock, std::chrono::milliseconds(100));
      }
      if (!links.empty()) {
        lock.unlock();
        callLinks.clear();
        callLinkCount_ = 0;
        links.clear();
        Log("dispatch disconnected");
        lock.lock();
      }
      if (!stopping_) changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  using Links = std::vector<std::shared_ptr<kv::ipc::PeerConnection>>;

  static bool AnyEnded(const Links& links) {
    for (const auto& link : links) {
      if (link->Ended()) return true;
    }
    return false;
  }

  // Under mutex_: drops the call links the agent has ended (and trims the ordinary links then),
  // ends those idle for twice the agent's idle time (it closes them first; this side's close is
  // the backstop), and adds links up to the number asked for. A link gone is one fewer wanted: the
  // links follow the agent's calls in flight, which ask for more again when they overlap.
  void AddCallLinks(std::unique_lock<std::mutex>& lock, std::uint64_t group, Links* callLinks,
                    const Links& ordinary) {
    Links ended;
    const auto idleSince = std::chrono::steady_clock::now() - 2 * kv::ipc::kCallLinkIdleTime;
    for (auto it = callLinks->begin(); it != callLinks->end();) {
      bool idle = (*it)->Idle() && (*it)->LastActive() < idleSince;
      if (idle) (*it)->Shutdown();
      if (idle || (*it)->Ended()) {
        ended.push_back(std::move(*it));
        it = callLinks->erase(it);
        callLinkCount_ = callLinks->size();
      } else {
        ++it;
      }
    }
    std::size_t wanted = callLinksWanted_.load();
    wanted = wanted > ended.size() ? wanted - ended.size() : 0;
    callLinksWanted_.store(std::min(wanted, kMaxCallLinks));
    while (!stopping_ && callLinks->size() < callLinksWanted_.load()) {
      std::size_t missing = callLinksWanted_.load() - callLinks->size();
      lock.unlock();
      Links added = ConnectCallLinks(group, missing);
      lock.lock();
      if (added.empty()) break;
      for (auto& link : added) callLinks->push_back(std::move(link));
      callLinkCount_ = callLinks->size();
    }
    callLinksAsked_ = false;
    lock.unlock();
    // What the links held goes back to the system, not to the allocator's arenas; call links
    // that go are a burst that is over, and the reply buffers the ordinary links kept for as many
    // handlers as ran at once in it go too (nobody else trims this side's links).
    if (!ended.empty()) {
      ended.clear();
      for (const auto& link : ordinary) link->TrimIdle();
      kv::ipc::ReturnFreeMemory();
    }
    lock.lock();
  }

  // Connects count call links, side by side: each waits for the agent to accept it and answer
  // its attach, milliseconds when a thousand front ends keep the agent busy, and one after
  // another they came too slowly for the calls waiting for them (those go the slow way, over the
  // ordinary links). Fewer when a connect fails.
  Links ConnectCallLinks(std::uint64_t group, std::size_t count) {
    std::mutex addedMutex;
    Links added;
    std::atomic<std::size_t> next{0};
    auto connect = [&] {
      while (next.fetch_add(1) < count) {
        std::shared_ptr<kv::ipc::PeerConnection> link = ConnectLink(group, true);
        if (!link) return;
        std::lock_guard<std::mutex> lock(addedMutex);
        added.push_back(std::move(link));
      }
    };
    std::vector<std::thread> connectors;
    try {
      while (connectors.size() + 1 < std::min(count, kLinkConnectors))
        connectors.emplace_back(connect);
    } catch (const std::system_error&) {
      // Fewer side by side.
    }
    connect();
    for (auto& connector : connectors) connector.join();
    return added;
  }

  // A relayed request on an ordinary link found no idle call link: it asks for as many call
  // links as there are now plus the relayed calls on the ordinary links, and at least half as
  // many again as there are (the calls in handlers here are a fraction of those the agent has
  // without a link: the rest are on the wire; with one more link per call seen, a thousand front
  // ends waited seconds for theirs, on the ordinary links), and requests that overlap on the
  // ordinary links ask for one more of those, so that what the agent relays is spread over
  // several connections and a quiet agent keeps the one link it has.
  ResultCode HandleRelayed(const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
                           std::uint32_t* replySize) {
    bool wake = false;
    int onOrdinaryLinks = ++relayedInFlight_;
    if (onOrdinaryLinks > 1 && linkCount_.load() < kMaxDispatchLinks &&
        !moreLinks_.exchange(true)) {
      wake = true;
    }
    const std::size_t links = callLinkCount_.load();
    std::size_t inFlight = std::min(
        links + std::max(static_cast<std::size_t>(onOrdinaryLinks), links / 2), kMaxCallLinks);
    std::size_t wanted = callLinksWanted_.load();
    while (wanted < inFlight && !callLinksWanted_.compare_exchange_weak(wanted, inFlight)) {
    }
    if (wanted < inFlight && !callLinksAsked_.exchange(true)) wake = true;
    if (wake) {
      std::lock_guard<std::mutex> lock(
          mutex_);  // the connector is waiting or will look at what was asked for
      changed_.notify_all();
    }
    ResultCode result = Handle(data, size, reply, replySize);
    --relayedInFlight_;
    return result;
  }

  std::shared_ptr<kv::ipc::PeerConnection> ConnectLink(std::uint64_t group, bool callLink) {
    std::string address;
    std::unique_ptr<kv::ipc::Stream> stream;
    if (IsFailure(kv::ipc::ResolveEndpoint(WorkerModuleId, Endpoint::Dispatch, &address)) ||
        IsFailure(kv::ipc::Connect(WorkerModuleId, address, &stream))) {
      return nullptr;
    }
    std::shared_ptr<kv::ipc::PeerConnection> connection;
    if (callLink) {
      connection = std::make_shared<kv::ipc::PeerConnection>(
          std::move(stream), WorkerModuleId,
          [this](const std::uint8_t* d, std::uint32_t s, std::uint8_t* r, std::uint32_t* n) {
            return Handle(d, s, r, n);
          },
          kv::ipc::PeerConnection::Serving::Inline);
    } else {
      connection = std::make_shared<kv::ipc::PeerConnection>(
          std::move(stream), WorkerModuleId,
          [this](const std::uint8_t* d, std::uint32_t s, std::uint8_t* r, std::uint32_t* n) {
            return HandleRelayed(d, s, r, n);
          });
    }
    if (IsFailure(connection->Start()) || !connection->Attach(group, callLink)) return nullptr;
    return connection;
  }

  void Log(const std::string& line) { lines_.Write(line); }

  const Options options_;
  std::atomic<bool> taskRunning_;
  std::string flagFile_;
  kv::worker::LineOut lines_;
  kv::ipc::Server commands_{WorkerModuleId,
                            [this](const std::uint8_t* d, std::uint32_t s, std::uint8_t* r,
                                   std::uint32_t* n) { return Handle(d, s, r, n); }};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  // Random once, so that two workers' groups differ without reading the device on every retry.
  std::uint64_t nextGroup_ =
      (std::random_device{}() | std::uint64_t(std::random_device{}()) << 32) | 1;
  std::atomic<bool> moreLinks_{false};
  std::atomic<std::size_t> linkCount_{0};
  std::atomic<int> relayedInFlight_{0};
  std::atomic<std::size_t> callLinksWanted_{0};
  std::atomic<std::size_t> callLinkCount_{0};  // the connector's call links, ended or not
  std::atomic<bool> callLinksAsked_{false};
  std::thread connector_;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--task-running") {
      options->taskRunning = true;
    } else if (arg == "--quiet-relay") {
      options->quietRelay = true;
    } else if (arg == "--log" && i + 1 < argc) {
      options->logPath = argv[++i];
    } else if (arg == "--dir" && i + 1 < argc) {
      kv::tools::SetEnvironment("KV_IPC_DIR", argv[++i]);
    } else if (arg == "--relay-result" && i + 1 < argc) {
      options->relayResult = static_cast<ResultCode>(std::strtoul(argv[++i], nullptr, 0));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

constexpr kv::tools::Tool kTool = {
    "worker",
    "worker [--log FILE] [--task-running] [--relay-result 0xN] [--quiet-relay] [--dir DIR]",
    "The product's worker peer: listens on the worker endpoint for the agent's command packets,\n"
    "connects to the Dispatch endpoint (again whenever it is not connected) and answers what is\n"
    "relayed to it (an echo, with --relay-result as the result). Every request leaves one line on\n"
    "standard output and in the log (--log FILE), except relayed ones under --quiet-relay.\n"
    "A task runs (the agent's running-task query says so) while --task-running was given and\n"
    "SIGUSR2 has not cleared it (SIGUSR1 sets it again; POSIX only), or while the file\n"
    "\"task-running\" exists in the endpoints' directory. --dir names that directory (else\n"
    "KV_IPC_DIR). Runs until SIGINT or SIGTERM (Ctrl+C or Ctrl+Break on Windows).\n"
    "Exit status: 0 when told to stop, 1 when it cannot listen, 2 when used wrongly.\n"};

int main(int argc, char** argv) {
  if (int answered = kv::tools::AnswerHelpOrVersion(kTool, argc, argv); answered >= 0)
    return answered;
  Options options;
  if (!ParseOptions(argc, argv, &options)) return kv::tools::UsageError(kTool);
  // Signals are taken by the loop below, never by a handler on some IPC thread.
  kv::tools::CatchSignals();

  Worker worker(options);
  if (!worker.Start()) {
    worker.Stop();
    return 1;
  }
  for (;;) {
    kv::tools::Signal signal = kv::tools::Signal::Stop;
    if (!kv::tools::WaitForSignal(-1, &signal)) continue;
    if (signal == kv::tools::Signal::TaskOn) {
      worker.SetTaskRunning(true);
    } else if (signal == kv::tools::Signal::TaskOff) {
      worker.SetTaskRunning(false);
    } else {
      break;
    }
  }
  worker.Stop();
  return 0;
}
