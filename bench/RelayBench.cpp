// kvbench-relay: round trips of front ends through three paths, run side by side and
// interleaved round by round so that they see the same machine:
//   relayed: the Transmit endpoint, the running agent's ReceiveData, Dispatch, the worker's echo;
//   direct:  the worker's own endpoint (one hop, the same echo);
//   minimal: kvbench-minimal-relay in front of its echo server (one blocking thread per
//            connection pair, a 4-byte length frame): the least a relay costs on this host.
// Every path is driven by the same client code: one blocking Unix stream socket per client, the
// frame written in one sendmsg, the reply read on the calling thread; only the frame's header
// differs (the agent's 20 bytes, the minimal relay's 4). Every reply is checked byte for byte.
//
//   kvbench-relay latency --minimal SOCKET [--sizes 64,4096,65536] [--clients 1,8,64]
//                 [--seconds S] [--rounds R] [--csv FILE]
//   kvbench-relay scale   --minimal SOCKET --agent-pid PID --minimal-pid PID
//                 [--clients 1,8,64,256,1024] [--seconds S]
//   kvbench-relay bursts  --minimal SOCKET --agent-pid PID --minimal-pid PID [--seconds S]
//   kvbench-relay counts  --minimal SOCKET --agent-pid PID --minimal-pid PID [--calls N]
//   kvbench-relay cpu     --minimal SOCKET --agent-pid PID --minimal-pid PID --worker-pid PID
//                 --echo-pid PID [--clients 1,8,64,256] [--calls N] [--rounds R]
//
// Needs KV_IPC_DIR (or the manager's root) of a running agent and worker; counts also sends the
// agent the logon control through the manager (see EndLogonSearch). Prints markdown.
// Exit 1 when a reply was lost or mismatched, 2 when it cannot start.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/Endpoint.h"
#include "components/ipc/Frame.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/Stream.h"
#include "platform/Win32.h"
#include "tools/common/ToolPrologue.h"

// Measures request and reply round trips over Unix sockets and prints the results as tables. main
// parses the options and hands them to one of four modes; each passes its tallies to Lost, so lost
// calls set the exit code, while a missed goal is only printed. Latency, Scale and Bursts get
// their figures from RunRound, which gives each connected client a thread and a Tally of its own
// and merges the tallies after the joins, so counting needs no lock. Counts drives a single Client
// on the calling thread while PerfCounter counts events in the serving process.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBenchModuleId = TestClientModuleId;
// Each client makes these calls before its timed ones. Their times are not kept, but a failed or
// mismatched one still counts as lost.
constexpr int kWarmupCalls = 20;
// A reply that has not come this long after its round ended is a lost call, not a hang.
constexpr auto kStragglerPatience = std::chrono::seconds(10);

// Selects both the socket to connect to, in Address, and the framing in Client::Call: Minimal uses
// the bare length word, the other two the agent's frame.
enum class Path { Direct, Minimal, Relayed };
const char* PathName(Path path) {
  switch (path) {
    case Path::Direct:
      return "direct";
    case Path::Minimal:
      return "minimal";
    case Path::Relayed:
      return "relayed";
  }
  return "?";
}

struct Options {
  std::string mode;
  std::vector<std::uint32_t> sizes{64, 4096, 65536};
  std::vector<int> clients;
  double seconds = 1.0;
  int rounds = 2;
  long calls = 20000;
  std::string csv;
  std::string minimalSocket;
  pid_t agentPid = -1;
  pid_t minimalPid = -1;
  pid_t workerPid = -1;
  pid_t echoPid = -1;
};

struct Tally {
  std::vector<std::uint32_t> latenciesNs;
  std::vector<double> clientRates;  // calls per second of each client that called
  std::uint64_t failed = 0;
  std::uint64_t mismatched = 0;
  std::uint64_t refused = 0;  // clients whose connection was not taken
  double wallSeconds = 0;

  void Add(Tally&& other) {
    latenciesNs.insert(latenciesNs.end(), other.latenciesNs.begin(), other.latenciesNs.end());
    clientRates.insert(clientRates.end(), other.clientRates.begin(), other.clientRates.end());
    failed += other.failed;
    mismatched += other.mismatched;
    refused += other.refused;
    wallSeconds += other.wallSeconds;
  }
  double Percentile(double p) const {
    if (latenciesNs.empty()) return 0;
    std::vector<std::uint32_t> sorted = latenciesNs;
    std::size_t at = std::min(sorted.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at),
                     sorted.end());
    return sorted[at] / 1000.0;
  }
  double PerSecond() const { return wallSeconds > 0 ? latenciesNs.size() / wallSeconds : 0; }
  double Worst() const {
    if (latenciesNs.empty()) return 0;
    return *std::max_element(latenciesNs.begin(), latenciesNs.end()) / 1000.0;
  }
  // The client at fraction p of the clients ordered by their calls per second.
  double ClientRate(double p) const {
    if (clientRates.empty()) return 0;
    std::vector<double> sorted = clientRates;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
  }
  std::uint64_t Lost() const { return failed + mismatched + refused; }
};

std::string Address(Path path, const Options& options) {
  if (path == Path::Minimal) return options.minimalSocket;
  std::string address;
  kv::ipc::ResolveEndpoint(
      kBenchModuleId,
      path == Path::Direct ? kv::ipc::Endpoint::Worker : kv::ipc::Endpoint::Transmit, &address);
  return address;
}

// Returns true only when all size bytes have arrived. MSG_WAITALL usually fills the buffer in one
// call, but a signal can cut it short, so the loop asks for the rest. An end of stream before that
// is a failure.
bool ReadAll(int fd, void* buffer, std::size_t size) {
  char* at = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = recv(fd, at, size, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sends header and payload as one gathered write, so the usual call costs one system call and the
// header does not travel alone. A short send is carried on from where it stopped.
bool WriteAll(int fd, const void* header, std::size_t headerSize, const void* payload,
              std::size_t size) {
  iovec parts[2] = {{const_cast<void*>(header), headerSize}, {const_cast<void*>(payload), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (message.msg_iovlen > 0) {
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    auto done = static_cast<std::size_t>(sent);
    // Steps over the parts that went out whole, then moves into the one that was cut. With a
    // 20-byte header and a 64-byte payload, a send of 50 uses up the header, leaves done at 30 and
    // goes on with the last 34 payload bytes.
    while (message.msg_iovlen > 0 && done >= message.msg_iov->iov_len) {
      done -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + done;
      message.msg_iov->iov_len -= done;
    }
  }
  return true;
}

// Builds the value byte by byte, so it depends on neither the host's byte order nor alignment. The
// top byte is widened to unsigned first, as shifting it by 24 as an int could reach the sign bit.
std::uint32_t LittleEndian32(const std::uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// One front end: its own connection, its own request bytes (random, with a sequence number
// stamped at both ends so that a reply to another request cannot pass), one call at a time.
class Client {
 public:
  // The seed depends on id and size, so clients of one round send different bytes while a later
  // run sends the same ones again. Example: id 1 at 64 bytes seeds with 7983.
  Client(int id, std::uint32_t size) : request_(size), reply_(size) {
    std::mt19937 random(static_cast<std::uint32_t>(id) * 7919u + size);
    for (auto& byte : request_) byte = static_cast<std::uint8_t>(random());
  }
  ~Client() { Close(); }

  // On failure the descriptor is closed and fd_ is -1 again, which makes a later Close or
  // Interrupt do nothing.
  bool Connect(Path path, const std::string& address) {
    path_ = path;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct then supplies the
    // terminator.
    std::strncpy(where.sun_path, address.c_str(), sizeof where.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0)
      return true;
    Close();
    return false;
  }

  // False once the connection is broken; the call counts as failed.
  bool Call(Tally* tally, bool record) {
    // Stamped before the clock is read, so that preparing the request is not part of the latency.
    Stamp(++sequence_);
    Clock::time_point begin = Clock::now();
    bool answered = path_ == Path::Minimal ? CallLength() : CallFrame();
    Clock::time_point end = Clock::now();
    if (!answered) {
      ++tally->failed;
      return false;
    }
    // Compared after the end time is taken, so the check costs no latency. The connection stays in
    // use: the reply was read in full, and the next one starts at a frame boundary.
    if (std::memcmp(reply_.data(), request_.data(), request_.size()) != 0) ++tally->mismatched;
    if (record) {
      tally->latenciesNs.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count()));
    }
    return true;
  }

  // From any thread: a call in progress ends.
  void Interrupt() {
    // Shuts the socket down but does not close it: the blocked send or receive returns, while the
    // descriptor number stays taken and cannot be given to another file under the calling thread.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool CallFrame() {
    kv::ipc::FrameHeader header;
    header.kind = kv::ipc::FrameRequest;
    // The reply's header must bring this number back, which ties it to this request even before
    // the payload is compared.
    header.requestId = sequence_;
    header.length = static_cast<std::uint32_t>(request_.size());
    std::uint8_t bytes[kv::ipc::kFrameHeaderSize];
    kv::ipc::EncodeFrameHeader(header, bytes);
    // The same buffer first holds the request header and is then overwritten by the reply's.
    if (!WriteAll(fd_, bytes, sizeof bytes, request_.data(), request_.size()) ||
        !ReadAll(fd_, bytes, sizeof bytes)) {
      return false;
    }
    // magic, kind, request id, result, payload length
    if (LittleEndian32(bytes) != kv::ipc::kFrameMagic ||
        LittleEndian32(bytes + 4) != kv::ipc::FrameReply ||
        LittleEndian32(bytes + 8) != sequence_ || LittleEndian32(bytes + 12) != 0 ||
        LittleEndian32(bytes + 16) != request_.size()) {
      // The payload is left unread here, so the stream no longer stands at a frame boundary. The
      // false result makes the client's thread in RunRound stop calling.
      return false;
    }
    return ReadAll(fd_, reply_.data(), reply_.size());
  }

  bool CallLength() {
    // Sent in the host's own byte order, as the minimal relay copies the word straight into an
    // integer; both ends run on one machine. The variable then takes the reply's length, which
    // must be the same.
    std::uint32_t length = static_cast<std::uint32_t>(request_.size());
    if (!WriteAll(fd_, &length, sizeof length, request_.data(), request_.size()) ||
        !ReadAll(fd_, &length, sizeof length) || length != request_.size()) {
      return false;
    }
    return ReadAll(fd_, reply_.data(), reply_.size());
  }

  void Stamp(std::uint32_t sequence) {
    // Limits the stamp to what a short payload holds. At 64 bytes it fills bytes 0 to 3 and 60 to
    // 63; at 6 bytes the second stamp overlaps the first, and at 2 only the low half of the number
    // fits on a little-endian host.
    std::size_t n = std::min<std::size_t>(4, request_.size());
    std::memcpy(request_.data(), &sequence, n);
    std::memcpy(request_.data() + request_.size() - n, &sequence, n);
  }

  Path path_ = Path::Direct;
  int fd_ = -1;
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> reply_;
  std::uint32_t sequence_ = 0;
};

// Threads and resident memory of one process, the peaks sampled while a round runs.
struct Footprint {
  long threads = 0;
  long rssKiB = 0;
};

// Reads the kernel's status text for the process. Without a valid pid, or when the process is
// gone, both values stay 0.
Footprint ReadFootprint(pid_t pid) {
  Footprint now;
  if (pid <= 0) return now;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The offset skips the label; atol passes over the blanks after it and stops at the first
    // character that is not a digit, so the kB unit does no harm.
    if (line.rfind("Threads:", 0) == 0) now.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) now.rssKiB = std::atol(line.c_str() + 6);
  }
  return now;
}

// Polls one process from a thread of its own, from construction until Stop. A peak shorter than
// the pause between two samples can be missed.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~PeakSampler() { Stop(); }
  Footprint Stop() {
    if (thread_.joinable()) {
      // The join comes before peak_ is read, so the sampling thread has made its last write and
      // peak_ needs no lock. A second call, such as the destructor's, finds nothing to join and
      // returns the same peak.
      stop_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  void Run() {
    while (!stop_) {
      Footprint now = ReadFootprint(pid_);
      peak_.threads = std::max(peak_.threads, now.threads);
      peak_.rssKiB = std::max(peak_.rssKiB, now.rssKiB);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  Footprint peak_;
  // Must stay the last member: members are initialized in this order, and the thread uses pid_,
  // stop_ and peak_ as soon as it starts.
  std::thread thread_;
};

// One round: every client connects and warms up, then all call for the same wall-clock span.
// A client whose connection is refused or broken counts and stops; the others go on.
Tally RunRound(Path path, const Options& options, std::uint32_t size, int clientCount,
               double seconds) {
  std::string address = Address(path, options);
  std::vector<std::unique_ptr<Client>> clients;
  Tally total;
  for (int c = 0; c < clientCount; ++c) {
    auto client = std::make_unique<Client>(c, size);
    if (client->Connect(path, address)) {
      clients.push_back(std::move(client));
    } else {
      ++total.refused;
    }
  }
  std::size_t running = clients.size();
  std::vector<Tally> tallies(running);
  std::mutex mutex;
  std::condition_variable go;
  std::size_t ready = 0;
  bool started = false;
  Clock::time_point startedAt, deadline;
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < running; ++c) {
    threads.emplace_back([&, c] {
      Client& client = *clients[c];
      Tally& tally = tallies[c];
      bool alive = true;
      for (int i = 0; i < kWarmupCalls && alive; ++i) alive = client.Call(&tally, false);
      tally.latenciesNs.reserve(1 << 14);
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (++ready == running) {
          startedAt = Clock::now();
          deadline = startedAt + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
          started = true;
          go.notify_all();
        }
        go.wait(lock, [&] { return started; });
      }
      while (alive && Clock::now() < deadline) alive = client.Call(&tally, true);
    });
  }
  if (running > 0) {
    std::unique_lock<std::mutex> lock(mutex);
    go.wait(lock, [&] { return started; });
  }
  // Calls that never come back are ended, so that a wedged path shows as failed calls.
  std::atomic<bool> joined{false};
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!go.wait_for(lock, std::chrono::duration<double>(seconds) + kStragglerPatience,
                     [&] { return joined.load(); })) {
      for (auto& client : clients) client->Interrupt();
    }
  });
  for (auto& thread : threads) thread.join();
  double wall = running > 0 ? std::chrono::duration<double>(Clock::now() - startedAt).count() : 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    joined = true;
  }
  go.notify_all();
  watchdog.join();
  for (auto& client : clients) client->Close();
  for (auto& tally : tallies) {
    if (wall > 0) tally.clientRates.push_back(tally.latenciesNs.size() / wall);
    total.Add(std::move(tally));
  }
  total.wallSeconds = wall;
  return total;
}

// Empty fields are kept: perf's -x output has them.
std::vector<std::string> Split(const std::string& text) {
  // For example, "7,,x" gives "7", "" and "x". An empty text gives no parts, and a comma at the
  // very end adds none.
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) parts.push_back(part);
  return parts;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  if (argc < 2) return false;
  options->mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--sizes") {
      options->sizes.clear();
      for (const auto& part : Split(value))
        options->sizes.push_back(static_cast<std::uint32_t>(std::stoul(part)));
    } else if (arg == "--clients") {
      options->clients.clear();
      for (const auto& part : Split(value)) options->clients.push_back(std::stoi(part));
    } else if (arg == "--seconds") {
      options->seconds = std::stod(value);
    } else if (arg == "--rounds") {
      options->rounds = std::stoi(value);
    } else if (arg == "--calls") {
      options->calls = std::stol(value);
    } else if (arg == "--csv") {
      options->csv = value;
    } else if (arg == "--minimal") {
      options->minimalSocket = value;
    } else if (arg == "--agent-pid") {
      options->agentPid = static_cast<pid_t>(std::stol(value));
    } else if (arg == "--minimal-pid") {
      options->minimalPid = static_cast<pid_t>(std::stol(value));
    } else if (arg == "--worker-pid") {
      options->workerPid = static_cast<pid_t>(std::stol(value));
    } else if (arg == "--echo-pid") {
      options->echoPid = static_cast<pid_t>(std::stol(value));
    } else {
      return false;
    }
  }
  if (options->clients.empty()) {
    options->clients = options->mode == "scale" ? std::vector<int>{1, 8, 64, 256, 1024}
                                                : std::vector<int>{1, 8, 64};
    if (options->mode == "cpu") options->clients = {1, 8, 64, 256};
  }
  bool needPids = options->mode != "latency";
  bool needEnds = options->mode == "cpu";
  return !options->minimalSocket.empty() && options->rounds > 0 && options->seconds > 0 &&
         options->calls > 0 && (!needPids || (options->agentPid > 0 && options->minimalPid > 0)) &&
         (!needEnds || (options->workerPid > 0 && options->echoPid > 0));
}

// Whole multiples of 1024 are shown in KiB, others in bytes: 65536 becomes "64 KiB" and 1500 stays
// "1500 B".
std::string SizeName(std::uint32_t size) {
  if (size % 1024 == 0) return std::to_string(size / 1024) + " KiB";
  return std::to_string(size) + " B";
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// Returns 0 or 1, so callers can OR the results into an exit code. The message goes to stderr and
// leaves the table on stdout unbroken.
int Lost(const char* what, Path path, const Tally& tally) {
  if (tally.Lost() == 0) return 0;
  std::fprintf(stderr,
               "kvbench-relay: %s %s: %llu failed, %llu mismatched, %llu connections refused\n",
               what, PathName(path), static_cast<unsigned long long>(tally.failed),
               static_cast<unsigned long long>(tally.mismatched),
               static_cast<unsigned long long>(tally.refused));
  return 1;
}

// Relayed against the minimal relay and direct, every size and client count.
int Latency(const Options& options) {
  // Null when no file was named or it could not be opened; the table is still printed, and the CSV
  // lines are left out.
  std::FILE* csv = options.csv.empty() ? nullptr : std::fopen(options.csv.c_str(), "w");
  if (csv != nullptr)
    std::fprintf(csv, "size,clients,path,calls,p50_us,p90_us,p99_us,msgs_per_s,lost\n");
  std::printf(
      "| size | clients | direct p50 µs | minimal p50 µs | relayed p50 µs | relayed / minimal p50 "
      "| goal "
      "| direct p99 | minimal p99 | relayed p99 | minimal msg/s | relayed msg/s | relayed / "
      "minimal msg/s "
      "| goal | replies checked | lost |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  int exitCode = 0;
  const Path paths[] = {Path::Direct, Path::Minimal, Path::Relayed};
  for (std::uint32_t size : options.sizes) {
    for (int clientCount : options.clients) {
      std::map<Path, Tally> tallies;
      for (int round = 0; round < options.rounds; ++round) {
        // Rotate which path goes first, so that none always runs on a warmer machine.
        for (int leg = 0; leg < 3; ++leg) {
          // With two rounds the order is direct, minimal, relayed and then minimal, relayed,
          // direct. Each path runs once per round, and its tallies are pooled.
          Path path = paths[(leg + round) % 3];
          tallies[path].Add(RunRound(path, options, size, clientCount, options.seconds));
        }
      }
      const Tally& direct = tallies[Path::Direct];
      const Tally& minimal = tallies[Path::Minimal];
      const Tally& relayed = tallies[Path::Relayed];
      // A baseline without samples has a median of 0; the ratio is then set to 0 and the division
      // skipped.
      double p50Ratio =
          minimal.Percentile(0.5) > 0 ? relayed.Percentile(0.5) / minimal.Percentile(0.5) : 0;
      // The allowed ratio is wider from 64 clients up. Example: 14 µs against 10 µs is 1.40, a
      // miss at 8 clients and met at 64. The rate goal below applies only from 64 clients.
      double p50Goal = clientCount >= 64 ? 1.5 : 1.3;
      double rateRatio = minimal.PerSecond() > 0 ? relayed.PerSecond() / minimal.PerSecond() : 0;
      std::string rateGoal =
          clientCount >= 64 ? std::string("≥ 0.7: ") + Verdict(rateRatio >= 0.7) : "(none)";
      std::uint64_t checked =
          direct.latenciesNs.size() + minimal.latenciesNs.size() + relayed.latenciesNs.size();
      std::printf(
          "| %s | %d | %.1f | %.1f | %.1f | %.2f | ≤ %.1f: %s | %.1f | %.1f | %.1f | %.0f | %.0f | "
          "%.2f | %s | %llu | %llu |\n",
          SizeName(size).c_str(), clientCount, direct.Percentile(0.5), minimal.Percentile(0.5),
          relayed.Percentile(0.5), p50Ratio, p50Goal, Verdict(p50Ratio <= p50Goal),
          direct.Percentile(0.99), minimal.Percentile(0.99), relayed.Percentile(0.99),
          minimal.PerSecond(), relayed.PerSecond(), rateRatio, rateGoal.c_str(),
          static_cast<unsigned long long>(checked),
          static_cast<unsigned long long>(direct.Lost() + minimal.Lost() + relayed.Lost()));
      std::fflush(stdout);
      for (Path path : paths) {
        const Tally& tally = tallies[path];
        std::string what = SizeName(size) + " x" + std::to_string(clientCount);
        exitCode |= Lost(what.c_str(), path, tally);
        if (csv != nullptr) {
          std::fprintf(csv, "%u,%d,%s,%zu,%.2f,%.2f,%.2f,%.0f,%llu\n", size, clientCount,
                       PathName(path), tally.latenciesNs.size(), tally.Percentile(0.5),
                       tally.Percentile(0.9), tally.Percentile(0.99), tally.PerSecond(),
                       static_cast<unsigned long long>(tally.Lost()));
        }
      }
    }
  }
  if (csv != nullptr) std::fclose(csv);
  return exitCode;
}

// Front ends at 64 B from one to the most asked for, the agent beside the minimal relay.
int Scale(const Options& options) {
  std::printf(
      "| front ends | path | failed calls | refused connections | p50 µs | p99 µs | msg/s | peak "
      "threads | RSS before the round MiB | peak RSS MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  int exitCode = 0;
  std::map<int, double> agentRate;
  std::map<int, double> minimalRate;
  for (int clientCount : options.clients) {
    for (Path path : {Path::Minimal, Path::Relayed}) {
      pid_t pid = path == Path::Relayed ? options.agentPid : options.minimalPid;
      long before = ReadFootprint(pid).rssKiB;
      PeakSampler sampler(pid);
      Tally tally = RunRound(path, options, 64, clientCount, options.seconds);
      Footprint peak = sampler.Stop();
      (path == Path::Relayed ? agentRate : minimalRate)[clientCount] = tally.PerSecond();
      std::printf("| %d | %s | %llu | %llu | %.1f | %.1f | %.0f | %ld | %.1f | %.1f |\n",
                  clientCount, path == Path::Relayed ? "agent" : "minimal relay",
                  static_cast<unsigned long long>(tally.failed + tally.mismatched),
                  static_cast<unsigned long long>(tally.refused), tally.Percentile(0.5),
                  tally.Percentile(0.99), tally.PerSecond(), peak.threads, before / 1024.0,
                  peak.rssKiB / 1024.0);
      std::fflush(stdout);
      exitCode |= Lost(("scale x" + std::to_string(clientCount)).c_str(), path, tally);
    }
  }
  std::printf("\n");
  if (agentRate.count(64) != 0) {
    for (int big : {256, 1024}) {
      if (agentRate.count(big) == 0) continue;
      // The baseline's own figures beside the goal: where it falls off too, the host does.
      std::printf(
          "Agent msg/s at %d front ends against 64: %.0f vs %.0f, goal ≥: %s (the minimal relay: "
          "%.0f vs %.0f, %s).\n",
          big, agentRate[big], agentRate[64], Verdict(agentRate[big] >= agentRate[64]),
          minimalRate[big], minimalRate[64],
          minimalRate[big] >= minimalRate[64] ? "as many or more" : "fewer too");
    }
  }
  return exitCode;
}

// Resident memory after three bursts of 64 front ends at 64 KiB, and 10 s after the last.
int Bursts(const Options& options) {
  // The load is fixed here, so --clients and --sizes have no effect in this mode; --seconds sets
  // the length of each burst.
  constexpr int kBurstClients = 64;
  constexpr std::uint32_t kBurstSize = 65536;
  constexpr auto kAfter = std::chrono::seconds(10);
  std::printf(
      "| process | idle RSS MiB | after burst 1 | after burst 2 | after burst 3 | 10 s after | "
      "over idle MiB | goal |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  int exitCode = 0;
  for (Path path : {Path::Minimal, Path::Relayed}) {
    pid_t pid = path == Path::Relayed ? options.agentPid : options.minimalPid;
    long idle = ReadFootprint(pid).rssKiB;
    std::vector<long> after;
    for (int burst = 0; burst < 3; ++burst) {
      Tally tally = RunRound(path, options, kBurstSize, kBurstClients, options.seconds);
      exitCode |= Lost("burst", path, tally);
      // RunRound has already closed its sockets at this point, so this is what the process still
      // holds after the clients have left.
      after.push_back(ReadFootprint(pid).rssKiB);
    }
    std::this_thread::sleep_for(kAfter);
    long settled = ReadFootprint(pid).rssKiB;
    // Can be negative when the process gave back more than it took, hence the sign in the output.
    // Example: 10240 KiB idle and 12288 KiB settled give +2.00 MiB, within the goal of 3.
    double over = (settled - idle) / 1024.0;
    std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %+.2f | %s |\n",
                path == Path::Relayed ? "agent" : "minimal relay", idle / 1024.0, after[0] / 1024.0,
                after[1] / 1024.0, after[2] / 1024.0, settled / 1024.0, over,
                path == Path::Relayed ? (std::string("≤ +3 MiB: ") + Verdict(over <= 3.0)).c_str()
                                      : "(baseline)");
    std::fflush(stdout);
  }
  return exitCode;
}

// Every front end's turn at 256 and 1024: the calls per second of the bottom tenth of the front
// ends against the median one's, the worst single call and p99, beside the minimal relay.
int Fairness(const Options& options) {
  std::printf(
      "| front ends | path | bottom-decile calls/s | median calls/s | bottom ÷ median | goal | "
      "worst call ms | p99 µs | worst ÷ minimal's | p99 ÷ minimal's | goal | failed |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  int exitCode = 0;
  for (int clientCount : {256, 1024}) {
    std::map<Path, Tally> tallies;
    for (int round = 0; round < options.rounds; ++round) {
      for (int leg = 0; leg < 2; ++leg) {
        Path path = (leg + round) % 2 == 0 ? Path::Minimal : Path::Relayed;
        tallies[path].Add(RunRound(path, options, 64, clientCount, options.seconds));
      }
    }
    const Tally& minimal = tallies[Path::Minimal];
    for (Path path : {Path::Minimal, Path::Relayed}) {
      const Tally& tally = tallies[path];
      double share = tally.ClientRate(0.5) > 0 ? tally.ClientRate(0.1) / tally.ClientRate(0.5) : 0;
      double worst = minimal.Worst() > 0 ? tally.Worst() / minimal.Worst() : 0;
      double p99 =
          minimal.Percentile(0.99) > 0 ? tally.Percentile(0.99) / minimal.Percentile(0.99) : 0;
      bool agent = path == Path::Relayed;
      std::string shareGoal = agent ? std::string("≥ 0.5: ") + Verdict(share >= 0.5) : "(baseline)";
      // One goal holds both columns: say which one missed it.
      std::string tailGoal = agent ? std::string("≤ 2: ") + Verdict(worst <= 2 && p99 <= 2) +
                                         (worst > 2 ? " (worst call)" : "") +
                                         (p99 > 2 ? " (p99)" : "")
                                   : "(baseline)";
      std::printf("| %d | %s | %.0f | %.0f | %.2f | %s | %.1f | %.1f | %.2f | %.2f | %s | %llu |\n",
                  clientCount, agent ? "agent" : "minimal relay", tally.ClientRate(0.1),
                  tally.ClientRate(0.5), share, shareGoal.c_str(), tally.Worst() / 1000.0,
                  tally.Percentile(0.99), worst, p99, tailGoal.c_str(),
                  static_cast<unsigned long long>(tally.Lost()));
      std::fflush(stdout);
      exitCode |= Lost("fairness", path, tally);
    }
  }
  return exitCode;
}

// User and system CPU a process has used, its ended threads' included, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t name = text.rfind(')');
  if (name == std::string::npos) return -1;
  // After the name: state (field 3), ... utime (14) and stime (15).
  std::istringstream fields(text.substr(name + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Every client makes callsEach calls after its warm-up; the CPU each of pids used in between.
std::vector<double> CpuOverCalls(Path path, const Options& options, int clientCount, long callsEach,
                                 const std::vector<pid_t>& pids, Tally* total) {
  std::string address = Address(path, options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < clientCount; ++c) {
    auto client = std::make_unique<Client>(c, 64);
    if (!client->Connect(path, address)) {
      ++total->refused;
      return {};
    }
    clients.push_back(std::move(client));
  }
  std::vector<Tally> tallies(clients.size());
  std::mutex mutex;
  std::condition_variable go;
  std::size_t ready = 0;
  bool started = false;
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    threads.emplace_back([&, c] {
      bool alive = true;
      for (int i = 0; i < kWarmupCalls && alive; ++i) alive = clients[c]->Call(&tallies[c], false);
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        go.notify_all();
        go.wait(lock, [&] { return started; });
      }
      for (long i = 0; i < callsEach && alive; ++i) alive = clients[c]->Call(&tallies[c], false);
    });
  }
  std::vector<double> before;
  {
    std::unique_lock<std::mutex> lock(mutex);
    go.wait(lock, [&] { return ready == clients.size(); });
    for (pid_t pid : pids) before.push_back(CpuSeconds(pid));
    started = true;
  }
  go.notify_all();
  for (auto& thread : threads) thread.join();
  std::vector<double> used;
  for (std::size_t i = 0; i < pids.size(); ++i) used.push_back(CpuSeconds(pids[i]) - before[i]);
  for (auto& tally : tallies) total->Add(std::move(tally));
  return used;
}

// CPU per relayed message of the relaying process (the agent, the minimal relay) and of the
// process that answers (the worker, the echo server), from /proc over a fixed number of calls,
// nothing attached; the two relays alternate round by round.
int Cpu(const Options& options) {
  std::printf(
      "| front ends | calls | minimal relay µs / msg | agent µs / msg | agent ÷ minimal | goal | "
      "echo server µs / msg | worker µs / msg | failed |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  int exitCode = 0;
  for (int clientCount : options.clients) {
    // Enough calls that a 10 ms clock tick is a few per cent at most of what is counted: more
    // front ends relay more messages in the same time.
    const long callsEach = options.calls * std::min(clientCount, 20) / clientCount;
    const double messages = static_cast<double>(callsEach) * clientCount;
    std::map<Path, std::vector<double>> used;
    Tally tally;
    for (int round = 0; round < options.rounds; ++round) {
      for (int leg = 0; leg < 2; ++leg) {
        Path path = (leg + round) % 2 == 0 ? Path::Minimal : Path::Relayed;
        std::vector<pid_t> pids = path == Path::Relayed
                                      ? std::vector<pid_t>{options.agentPid, options.workerPid}
                                      : std::vector<pid_t>{options.minimalPid, options.echoPid};
        std::vector<double> got = CpuOverCalls(path, options, clientCount, callsEach, pids, &tally);
        std::vector<double>& sum = used[path];
        sum.resize(got.size());
        for (std::size_t i = 0; i < got.size(); ++i) sum[i] += got[i];
      }
    }
    auto perMessage = [&](Path path, std::size_t which) {
      const std::vector<double>& sum = used[path];
      return which < sum.size() && sum[which] >= 0 ? sum[which] * 1e6 / (messages * options.rounds)
                                                   : -1;
    };
    double minimal = perMessage(Path::Minimal, 0), agent = perMessage(Path::Relayed, 0);
    double ratio = minimal > 0 ? agent / minimal : 0;
    std::printf("| %d | %.0f | %.2f | %.2f | %.2f | ≤ 1.1: %s | %.2f | %.2f | %llu |\n",
                clientCount, messages * options.rounds, minimal, agent, ratio,
                Verdict(ratio > 0 && ratio <= 1.1), perMessage(Path::Minimal, 1),
                perMessage(Path::Relayed, 1), static_cast<unsigned long long>(tally.Lost()));
    std::fflush(stdout);
    exitCode |= Lost("cpu", Path::Relayed, tally);
  }
  return exitCode;
}

// Long enough for what an earlier round left (call links idle 5 s, the trim 1 s after) to go, so
// that idle is idle.
constexpr auto kSettle = std::chrono::seconds(10);

long OpenFiles(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  long count = 0;
  if (DIR* listing = opendir(dir.c_str())) {
    while (dirent* entry = readdir(listing)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(listing);
  }
  return count;
}

int ConnectRaw(const std::string& address, bool nonBlocking = false) {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, address.c_str(), sizeof where.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

void CloseAll(std::vector<int>* fds) {
  for (int fd : *fds) close(fd);
  fds->clear();
}

// 1000 connections that each announce a 1 MiB request and send all of it but the last byte.
void HalfSentCrowd(const Options& options) {
  constexpr int kCrowd = 1000;
  const std::string address = Address(Path::Relayed, options);
  std::this_thread::sleep_for(kSettle);
  long idle = ReadFootprint(options.agentPid).rssKiB;
  std::vector<int> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    int fd = ConnectRaw(address);
    if (fd >= 0) crowd.push_back(fd);
  }
  kv::ipc::FrameHeader header;
  header.kind = kv::ipc::FrameRequest;
  header.requestId = 1;
  header.length = kv::ipc::kMaxPayload;
  std::vector<std::uint8_t> frame(kv::ipc::kFrameHeaderSize + kv::ipc::kMaxPayload - 1, 'h');
  kv::ipc::EncodeFrameHeader(header, frame.data());
  for (int fd : crowd) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<std::size_t> sent(crowd.size(), 0);
  long peak = 0;
  const auto until = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < until) {
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      if (sent[i] >= frame.size()) continue;
      ssize_t put = send(crowd[i], frame.data() + sent[i], frame.size() - sent[i],
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) sent[i] += static_cast<std::size_t>(put);
      if (put < 0 && errno != EAGAIN) sent[i] = frame.size();
    }
    peak = std::max(peak, ReadFootprint(options.agentPid).rssKiB);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CloseAll(&crowd);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  long after = ReadFootprint(options.agentPid).rssKiB;
  double left = (after - idle) / 1024.0;
  std::printf(
      "| RSS with %d senders of a 1 MiB frame one byte short (idle %.1f MiB) | peak %.1f "
      "MiB; 10 s after they left %+.2f MiB over idle | ≤ 128 + 32 MiB, back to idle + 1 "
      "MiB: %s |\n",
      kCrowd, idle / 1024.0, peak / 1024.0, left, Verdict(peak <= 160 * 1024 && left <= 1.0));
  std::fflush(stdout);
}

// p50 of one front end's calls, each on its own connection as a newcomer's.
double NewcomerP50(const Options& options, int calls) {
  Tally tally;
  for (int i = 0; i < calls; ++i) {
    Client client(i, 64);
    if (!client.Connect(Path::Relayed, Address(Path::Relayed, options))) {
      ++tally.refused;
      continue;
    }
    client.Call(&tally, true);
  }
  return tally.Lost() == 0 ? tally.Percentile(0.5) : -1;
}

// 4096 connections that each made one call and sit idle, then a new front end.
void IdleCrowd(const Options& options) {
  constexpr int kCrowd = 4096;
  const std::string address = Address(Path::Relayed, options);
  double idleP50 = NewcomerP50(options, 200);
  std::vector<int> crowd;
  std::vector<std::unique_ptr<Client>> callers;
  Tally ignored;
  for (int i = 0; i < kCrowd; ++i) {
    auto client = std::make_unique<Client>(i, 64);
    if (client->Connect(Path::Relayed, address) && client->Call(&ignored, false))
      callers.push_back(std::move(client));
  }
  double crowdP50 = NewcomerP50(options, 200);
  callers.clear();
  double ratio = idleP50 > 0 && crowdP50 > 0 ? crowdP50 / idleP50 : -1;
  std::printf(
      "| a new front end while %d connections sit idle after one call | p50 %.1f µs "
      "(idle agent %.1f µs): %.2f× | served, within 2×: %s |\n",
      kCrowd, crowdP50, idleP50, ratio, Verdict(ratio > 0 && ratio <= 2));
  std::fflush(stdout);
}

// The product's own client (kv::ipc::Connect, a call, hang up) beside 4 churning processes.
void Churn(const Options& options) {
  constexpr int kChurners = 4;
  constexpr int kCalls = 200;
  const std::string address = Address(Path::Relayed, options);
  std::vector<pid_t> churners;
  for (int i = 0; i < kChurners; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) {
        int fd = ConnectRaw(address, true);
        if (fd >= 0) close(fd);
      }
    }
    if (pid > 0) churners.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int served = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::unique_ptr<kv::ipc::Stream> stream;
    if (IsFailure(kv::ipc::Connect(kBenchModuleId, address, &stream))) continue;
    auto connection = std::make_shared<kv::ipc::PeerConnection>(std::move(stream), kBenchModuleId,
                                                                kv::ipc::PeerConnection::Handler{});
    if (IsFailure(connection->Start())) continue;
    char reply[16];
    std::uint32_t replySize = sizeof reply;
    if (connection->Call("churn", 5, reply, &replySize) == 0 && replySize == 5) ++served;
    connection->Shutdown();
    connection->Join();
  }
  for (pid_t pid : churners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  double share = 100.0 * served / kCalls;
  std::printf(
      "| relay client calls under %d churning processes | %d of %d served (%.1f %%) | ≥ 99 "
      "%%: %s |\n",
      kChurners, served, kCalls, share, Verdict(share >= 99));
  std::fflush(stdout);
}

struct Settled {
  long threads, files, rssKiB;
};

Settled SettledOf(pid_t pid) {
  Footprint now = ReadFootprint(pid);
  return {now.threads, OpenFiles(pid), now.rssKiB};
}

// What a 1024-client round leaves in the agent and the worker 10 s after it.
void AfterRound(const Options& options) {
  std::vector<std::pair<const char*, pid_t>> processes = {{"agent", options.agentPid},
                                                          {"worker", options.workerPid}};
  std::map<pid_t, Settled> idle;
  std::this_thread::sleep_for(kSettle);
  for (auto& [name, pid] : processes) idle[pid] = SettledOf(pid);
  Tally round = RunRound(Path::Relayed, options, 64, 1024, options.seconds);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  for (auto& [name, pid] : processes) {
    Settled before = idle[pid], after = SettledOf(pid);
    long threads = after.threads - before.threads, files = after.files - before.files;
    double rss = (after.rssKiB - before.rssKiB) / 1024.0;
    std::printf(
        "| 10 s after a 1024-client round (%s; %llu calls, %llu lost) | threads %+ld, open "
        "files %+ld, RSS %+.2f MiB over idle | ≤ +4, ≤ +8, ≤ +1 MiB: %s |\n",
        name, static_cast<unsigned long long>(round.latenciesNs.size()),
        static_cast<unsigned long long>(round.Lost()), threads, files, rss,
        Verdict(threads <= 4 && files <= 8 && rss <= 1.0));
    std::fflush(stdout);
  }
}

// The transport's edges, each against its goal.
int Edges(const Options& options) {
  std::printf("| measure | figure | goal |\n|---|---|---|\n");
  std::fflush(stdout);
  AfterRound(options);
  Churn(options);
  IdleCrowd(options);
  HalfSentCrowd(options);
  return 0;
}

// perf stat on a running process, started disabled and switched on and off over a control fifo
// so that it counts exactly the calls in between.
class PerfCounter {
 public:
  // Counts looks results up by these exact names, so a name changed here must be changed there
  // too. An event that is missing from the result reads as 0 there.
  static constexpr const char* kEvents[] = {
      "raw_syscalls:sys_enter",      "syscalls:sys_enter_futex",   "context-switches",
      "syscalls:sys_enter_sendmsg",  "syscalls:sys_enter_recvmsg", "syscalls:sys_enter_sendto",
      "syscalls:sys_enter_recvfrom", "syscalls:sys_enter_read",    "syscalls:sys_enter_write",
      "syscalls:sys_enter_readv",    "syscalls:sys_enter_writev",
  };

  PerfCounter(pid_t pid, const std::string& dir) : dir_(dir) {
    control_ = dir + "/perf.ctl";
    ack_ = dir + "/perf.ack";
    output_ = dir + "/perf.out";
    unlink(control_.c_str());
    unlink(ack_.c_str());
    // On this and the other early return both descriptors stay -1, and the caller learns of it
    // when Command returns false.
    if (mkfifo(control_.c_str(), 0600) != 0 || mkfifo(ack_.c_str(), 0600) != 0) return;
    std::string events;
    for (const char* event : kEvents) events += (events.empty() ? "" : ",") + std::string(event);
    // The options ask for comma-separated output, a start with the events disabled, and commands
    // and acknowledgements over the two fifos.
    std::vector<std::string> words = {"perf",      "stat",
                                      "-x",        ",",
                                      "-D",        "-1",
                                      "-e",        events,
                                      "-p",        std::to_string(pid),
                                      "-o",        output_,
                                      "--control", "fifo:" + control_ + "," + ack_};
    std::vector<char*> argv;
    // These pointers lead into words, which must neither change nor go away before the spawn call.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // perf's own output is dropped so that it cannot mix with the table; the counts arrive through
    // the output file.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&perf_, "perf", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      perf_ = -1;
      return;
    }
    // Opening blocks until perf has opened its end.
    controlFd_ = open(control_.c_str(), O_WRONLY | O_CLOEXEC);
    ackFd_ = open(ack_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~PerfCounter() {
    if (controlFd_ >= 0) close(controlFd_);
    if (ackFd_ >= 0) close(ackFd_);
    unlink(control_.c_str());
    unlink(ack_.c_str());
  }

  // Sends one command and blocks until perf acknowledges it. The caller can therefore start its
  // calls knowing that counting is already on, or go on knowing that it is off.
  bool Command(const char* what) {
    if (controlFd_ < 0 || ackFd_ < 0) return false;
    std::string line = std::string(what) + "\n";
    if (write(controlFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    char ack[16] = {};
    return read(ackFd_, ack, sizeof ack - 1) > 0;
  }

  // Ends perf and returns event -> count.
  std::map<std::string, double> Finish() {
    std::map<std::string, double> counts;
    if (perf_ <= 0) return counts;
    // On an interrupt perf stat writes its totals and exits. Waiting for that exit makes sure the
    // file is complete before it is read.
    kill(perf_, SIGINT);
    int status = 0;
    waitpid(perf_, &status, 0);
    std::ifstream file(output_);
    std::string line;
    while (std::getline(file, line)) {
      std::vector<std::string> fields = Split(line);
      // A line holds the count, its unit (which may be empty) and the event name. Comment lines
      // and events perf could not count do not start with a digit and are skipped. For example,
      // "40000,,context-switches" stores 40000.
      if (fields.size() >= 3 && !fields[0].empty() &&
          std::isdigit(static_cast<unsigned char>(fields[0][0]))) {
        counts[fields[2]] = std::atof(fields[0].c_str());
      }
    }
    return counts;
  }

 private:
  std::string dir_, control_, ack_, output_;
  pid_t perf_ = -1;
  int controlFd_ = -1;
  int ackFd_ = -1;
};

// Until it has told the worker of a logged-on user, the agent looks for a desktop shell every 5 s,
// a scan of every running process (two opens, reads and closes and a readlink each) that is no
// part of the relay and would land in the counted span once in a while. The logon control ends
// that search, as it does on a host with a user logged on; it returns once the command is sent.
bool EndLogonSearch() {
  constexpr DWORD kUserLogOn = 128;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE agent = manager == nullptr
                        ? nullptr
                        : OpenServiceW(manager, L"KvAgent", SERVICE_USER_DEFINED_CONTROL);
  SERVICE_STATUS status{};
  bool sent = agent != nullptr && ControlService(agent, kUserLogOn, &status) != FALSE;
  if (!sent) {
    std::fprintf(stderr, "kvbench-relay: the logon control did not reach KvAgent (%lu)\n",
                 static_cast<unsigned long>(GetLastError()));
  }
  if (agent != nullptr) CloseServiceHandle(agent);
  if (manager != nullptr) CloseServiceHandle(manager);
  return sent;
}

// Per relayed message, one client at 64 B over a fixed number of calls.
int Counts(const Options& options) {
  if (!EndLogonSearch()) return 2;
  char dirTemplate[] = "/tmp/kvbench-perf.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 2;
  std::string dir = dirTemplate;
  std::printf(
      "| process (%ld calls, 1 client, 64 B) | syscalls / msg | socket I/O syscalls / msg | futex "
      "/ msg "
      "| context switches / msg | goal (socket / futex / switches) |\n",
      options.calls);
  std::printf("|---|---|---|---|---|---|\n");
  int exitCode = 0;
  for (Path path : {Path::Minimal, Path::Relayed}) {
    Client client(0, 64);
    Tally tally;
    if (!client.Connect(path, Address(path, options))) return 2;
    for (int i = 0; i < kWarmupCalls; ++i) client.Call(&tally, false);
    PerfCounter perf(path == Path::Relayed ? options.agentPid : options.minimalPid, dir);
    if (!perf.Command("enable")) {
      std::fprintf(stderr, "kvbench-relay: perf stat did not start\n");
      return 2;
    }
    for (long i = 0; i < options.calls; ++i) client.Call(&tally, true);
    perf.Command("disable");
    std::map<std::string, double> counts = perf.Finish();
    exitCode |= Lost("counts", path, tally);
    double n = static_cast<double>(options.calls);
    double socketIo = 0;
    for (const char* name :
         {"sendmsg", "recvmsg", "sendto", "recvfrom", "read", "write", "readv", "writev"}) {
      socketIo += counts[std::string("syscalls:sys_enter_") + name];
    }
    double all = counts["raw_syscalls:sys_enter"] / n,
           futex = counts["syscalls:sys_enter_futex"] / n;
    double switches = counts["context-switches"] / n;
    socketIo /= n;
    std::string goal = path == Path::Relayed
                           ? std::string("≤ 4 / ≤ 1 / ≤ 3: ") +
                                 Verdict(socketIo <= 4 && futex <= 1 && switches <= 3)
                           : "(baseline)";
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %s |\n",
                path == Path::Relayed ? "agent" : "minimal relay", all, socketIo, futex, switches,
                goal.c_str());
    std::fflush(stdout);
  }
  rmdir(dir.c_str());
  return exitCode;
}

}  // namespace

constexpr kv::tools::Tool kTool = {
    "kvbench-relay",
    "kvbench-relay latency --minimal SOCKET [--sizes 64,4096,65536] [--clients 1,8,64]\n"
    "                             [--seconds S] [--rounds R] [--csv FILE]\n"
    "kvbench-relay scale   --minimal SOCKET --agent-pid PID --minimal-pid PID\n"
    "                             [--clients 1,8,64,256,1024] [--seconds S]\n"
    "kvbench-relay bursts  --minimal SOCKET --agent-pid PID --minimal-pid PID [--seconds S]\n"
    "kvbench-relay counts  --minimal SOCKET --agent-pid PID --minimal-pid PID [--calls N]\n"
    "kvbench-relay fairness --minimal SOCKET --agent-pid PID --minimal-pid PID [--seconds S]\n"
    "                             [--rounds R]\n"
    "kvbench-relay edges   --minimal SOCKET --agent-pid PID --minimal-pid PID --worker-pid PID\n"
    "                             [--seconds S]\n"
    "kvbench-relay cpu     --minimal SOCKET --agent-pid PID --minimal-pid PID --worker-pid PID\n"
    "                             --echo-pid PID [--clients 1,8,64,256] [--calls N] [--rounds R]",
    "Round trips of front ends through three paths side by side: the running agent's relay, the\n"
    "worker's own endpoint and the minimal relay. Needs KV_IPC_DIR (or the manager's root) of a\n"
    "running agent and worker; scripts/bench sets them up. Prints markdown.\n"
    "Exit status: 0, 1 when a reply was lost or mismatched, 2 when it cannot start.\n"};

int main(int argc, char** argv) {
  if (int answered = kv::tools::AnswerHelpOrVersion(kTool, argc, argv); answered >= 0)
    return answered;
  Options options;
  if (!ParseOptions(argc, argv, &options)) return kv::tools::UsageError(kTool);
  // One descriptor per front end, 1024 of them and more.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  signal(SIGPIPE, SIG_IGN);
  if (options.mode == "latency") return Latency(options);
  if (options.mode == "scale") return Scale(options);
  if (options.mode == "bursts") return Bursts(options);
  if (options.mode == "counts") return Counts(options);
  if (options.mode == "fairness") return Fairness(options);
  if (options.mode == "edges") return Edges(options);
  if (options.mode == "cpu") return Cpu(options);
  std::string problem = "unknown mode " + options.mode;
  return kv::tools::UsageError(kTool, problem.c_str());
}
