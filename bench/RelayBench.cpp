// kvbench-relay: round trips of a front end through the relay (Transmit endpoint, the running
// agent's ReceiveData, Dispatch, the worker and back) against the same client talking straight to
// the worker's own endpoint over the same framing and connection code (one hop, the same echo).
// Both paths run side by side, interleaved round by round, so that they see the same machine.
//
//   kvbench-relay [--sizes 64,4096,65536] [--clients 1,8,64] [--seconds S] [--rounds R]
//                 [--csv FILE]
//
// Needs KV_IPC_DIR (or the manager's root) of a running agent and worker. Every reply is checked
// byte for byte against its request; a failure result or a short reply counts as lost. Prints a
// markdown table; --csv writes one row per size, client count and path. Exit 1 when a reply was
// lost or mismatched, 2 when it cannot connect.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/Endpoint.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/Stream.h"

namespace {

using kv::ipc::Endpoint;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBenchModuleId = 0x92;
constexpr int kWarmupCalls = 20;

struct Options {
  std::vector<std::uint32_t> sizes{64, 4096, 65536};
  std::vector<int> clients{1, 8, 64};
  double seconds = 1.0;
  int rounds = 2;
  std::string csv;
};

struct Tally {
  std::vector<std::uint32_t> latenciesNs;
  std::uint64_t lost = 0;
  std::uint64_t mismatched = 0;
  ResultCode firstFailure = 0;
  double wallSeconds = 0;
  bool connectFailed = false;

  void Add(Tally&& other) {
    latenciesNs.insert(latenciesNs.end(), other.latenciesNs.begin(), other.latenciesNs.end());
    lost += other.lost;
    mismatched += other.mismatched;
    if (firstFailure == 0) firstFailure = other.firstFailure;
    wallSeconds += other.wallSeconds;
    connectFailed = connectFailed || other.connectFailed;
  }
  double Percentile(double p) const {
    if (latenciesNs.empty()) return 0;
    std::vector<std::uint32_t> sorted = latenciesNs;
    std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    return sorted[at] / 1000.0;
  }
  double PerSecond() const { return wallSeconds > 0 ? latenciesNs.size() / wallSeconds : 0; }
};

std::shared_ptr<kv::ipc::PeerConnection> Open(Endpoint endpoint) {
  std::string address;
  std::unique_ptr<kv::ipc::Stream> stream;
  if (IsFailure(kv::ipc::ResolveEndpoint(kBenchModuleId, endpoint, &address)) ||
      IsFailure(kv::ipc::Connect(kBenchModuleId, address, &stream))) {
    return nullptr;
  }
  auto connection = std::make_shared<kv::ipc::PeerConnection>(std::move(stream), kBenchModuleId,
                                                              kv::ipc::PeerConnection::Handler());
  if (IsFailure(connection->Start())) return nullptr;
  return connection;
}

// One client: its own connection, its own request bytes (random, with a sequence number stamped
// at both ends so that a reply to another request cannot pass), one call at a time.
class Client {
 public:
  Client(int id, std::uint32_t size) : request_(size), reply_(size + 16) {
    std::mt19937 random(static_cast<std::uint32_t>(id) * 7919u + size);
    for (auto& byte : request_) byte = static_cast<std::uint8_t>(random());
  }

  bool Connect(Endpoint endpoint) {
    connection_ = Open(endpoint);
    return connection_ != nullptr;
  }

  void Call(Tally* tally, bool record) {
    Stamp(++sequence_);
    std::uint32_t replySize = static_cast<std::uint32_t>(reply_.size());
    Clock::time_point begin = Clock::now();
    ResultCode result = connection_->Call(request_.data(), static_cast<std::uint32_t>(request_.size()),
                                          reply_.data(), &replySize);
    Clock::time_point end = Clock::now();
    if (result != 0 || replySize != request_.size()) {
      ++tally->lost;
      if (tally->firstFailure == 0) tally->firstFailure = result != 0 ? result : 0xFFFFFFFFu;
    } else if (std::memcmp(reply_.data(), request_.data(), request_.size()) != 0) {
      ++tally->mismatched;
    }
    if (record) {
      tally->latenciesNs.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count()));
    }
  }

  void Close() {
    if (connection_) connection_->Shutdown();
    connection_.reset();
  }

 private:
  void Stamp(std::uint32_t sequence) {
    std::size_t n = std::min<std::size_t>(4, request_.size());
    std::memcpy(request_.data(), &sequence, n);
    std::memcpy(request_.data() + request_.size() - n, &sequence, n);
  }

  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> reply_;
  std::uint32_t sequence_ = 0;
  std::shared_ptr<kv::ipc::PeerConnection> connection_;
};

// One round: every client connects and warms up, then all call for the same wall-clock span.
Tally RunRound(Endpoint endpoint, std::uint32_t size, int clientCount, double seconds) {
  std::vector<std::unique_ptr<Client>> clients;
  Tally total;
  for (int c = 0; c < clientCount; ++c) {
    clients.push_back(std::make_unique<Client>(c, size));
    if (!clients.back()->Connect(endpoint)) {
      total.connectFailed = true;
      return total;
    }
  }
  std::vector<Tally> tallies(static_cast<std::size_t>(clientCount));
  std::mutex mutex;
  std::condition_variable go;
  int ready = 0;
  bool started = false;
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int c = 0; c < clientCount; ++c) {
    threads.emplace_back([&, c] {
      Client& client = *clients[static_cast<std::size_t>(c)];
      Tally& tally = tallies[static_cast<std::size_t>(c)];
      for (int i = 0; i < kWarmupCalls; ++i) client.Call(&tally, false);
      tally.latenciesNs.reserve(1 << 16);
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (++ready == clientCount) {
          deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
          started = true;
          go.notify_all();
        }
        go.wait(lock, [&] { return started; });
      }
      while (Clock::now() < deadline) client.Call(&tally, true);
    });
  }
  Clock::time_point begin;
  {
    std::unique_lock<std::mutex> lock(mutex);
    go.wait(lock, [&] { return started; });
    begin = Clock::now();
  }
  for (auto& thread : threads) thread.join();
  double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& client : clients) client->Close();
  for (auto& tally : tallies) total.Add(std::move(tally));
  total.wallSeconds = wall;
  return total;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (comma > at) parts.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--sizes") {
      options->sizes.clear();
      for (const auto& part : Split(value)) options->sizes.push_back(static_cast<std::uint32_t>(std::stoul(part)));
    } else if (arg == "--clients") {
      options->clients.clear();
      for (const auto& part : Split(value)) options->clients.push_back(std::stoi(part));
    } else if (arg == "--seconds") {
      options->seconds = std::stod(value);
    } else if (arg == "--rounds") {
      options->rounds = std::stoi(value);
    } else if (arg == "--csv") {
      options->csv = value;
    } else {
      return false;
    }
  }
  return !options->sizes.empty() && !options->clients.empty() && options->rounds > 0 && options->seconds > 0;
}

std::string SizeName(std::uint32_t size) {
  if (size % 1024 == 0) return std::to_string(size / 1024) + " KiB";
  return std::to_string(size) + " B";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: kvbench-relay [--sizes 64,4096,65536] [--clients 1,8,64] [--seconds S] [--rounds R] [--csv FILE]\n");
    return 2;
  }
  std::FILE* csv = options.csv.empty() ? nullptr : std::fopen(options.csv.c_str(), "w");
  if (csv != nullptr) std::fprintf(csv, "size,clients,path,calls,p50_us,p99_us,msgs_per_s,lost,mismatched\n");
  std::printf("| size | clients | direct p50 µs | relayed p50 µs | p50 ratio (≤ 2.2) | direct p99 µs | relayed p99 µs "
              "| direct msg/s | relayed msg/s | throughput ratio (≥ 0.45) | replies checked | lost | mismatched |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  int exitCode = 0;
  for (std::uint32_t size : options.sizes) {
    for (int clientCount : options.clients) {
      Tally direct, relayed;
      for (int round = 0; round < options.rounds; ++round) {
        // Alternate which path goes first, so neither always runs on a warmer machine.
        bool directFirst = round % 2 == 0;
        for (int leg = 0; leg < 2; ++leg) {
          bool isDirect = (leg == 0) == directFirst;
          Tally got = RunRound(isDirect ? Endpoint::Worker : Endpoint::Transmit, size, clientCount, options.seconds);
          (isDirect ? direct : relayed).Add(std::move(got));
        }
      }
      if (direct.connectFailed || relayed.connectFailed) {
        std::fprintf(stderr, "kvbench-relay: cannot connect (%s)\n", direct.connectFailed ? "worker" : "transmit");
        return 2;
      }
      double p50Ratio = relayed.Percentile(0.50) / direct.Percentile(0.50);
      double rateRatio = relayed.PerSecond() / direct.PerSecond();
      std::uint64_t checked = direct.latenciesNs.size() + relayed.latenciesNs.size();
      std::printf("| %s | %d | %.1f | %.1f | %.2f %s | %.1f | %.1f | %.0f | %.0f | %.2f %s | %llu | %llu | %llu |\n",
                  SizeName(size).c_str(), clientCount, direct.Percentile(0.50), relayed.Percentile(0.50),
                  p50Ratio, p50Ratio <= 2.2 ? "met" : "MISSED", direct.Percentile(0.99), relayed.Percentile(0.99),
                  direct.PerSecond(), relayed.PerSecond(), rateRatio, rateRatio >= 0.45 ? "met" : "MISSED",
                  static_cast<unsigned long long>(checked),
                  static_cast<unsigned long long>(direct.lost + relayed.lost),
                  static_cast<unsigned long long>(direct.mismatched + relayed.mismatched));
      std::fflush(stdout);
      for (const Tally* tally : {&direct, &relayed}) {
        if (tally->lost + tally->mismatched > 0) {
          exitCode = 1;
          std::fprintf(stderr, "kvbench-relay: %s %s x%d: %llu lost (first 0x%x), %llu mismatched\n",
                       tally == &direct ? "direct" : "relayed", SizeName(size).c_str(), clientCount,
                       static_cast<unsigned long long>(tally->lost), tally->firstFailure,
                       static_cast<unsigned long long>(tally->mismatched));
        }
        if (csv != nullptr) {
          std::fprintf(csv, "%u,%d,%s,%zu,%.2f,%.2f,%.0f,%llu,%llu\n", size, clientCount,
                       tally == &direct ? "direct" : "relayed", tally->latenciesNs.size(), tally->Percentile(0.50),
                       tally->Percentile(0.99), tally->PerSecond(), static_cast<unsigned long long>(tally->lost),
                       static_cast<unsigned long long>(tally->mismatched));
        }
      }
    }
  }
  if (csv != nullptr) std::fclose(csv);
  return exitCode;
}
