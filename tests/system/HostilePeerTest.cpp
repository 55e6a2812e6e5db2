// Peers that would hold the service: each row sets one up against a running agent, then checks
// that another front end is still answered (by the worker, or with the relay's time-out when the
// peer is the one the relay sends to), that the suspend query and the stop finish within their
// bounds, and that the agent's threads and memory stay within its budget meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/AgentHost.h"
#include "tests/system/RelayClients.h"

namespace {

using Clock = std::chrono::steady_clock;

// Dispatch (module 0x50): the attached peer did not reply within the relay's deadline.
constexpr std::uint32_t kRelayTimedOut = 0x50212;
constexpr std::uint32_t kServed = 0;
// Generous against a loaded machine; the fault they catch is a stop or control that never ends.
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr auto kControlBound = std::chrono::seconds(20);  // the 10 s query deadline and slack
// Threads of an agent at rest, with room; an idle connection costs one more (its reader).
constexpr long kMaxAgentThreads = 64;
constexpr int kIdle = 300;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckMemory = false;  // shadow memory and quarantine are not the agent's
#else
constexpr bool kCheckMemory = true;
#endif
constexpr long kMaxAgentRssKb = 256 * 1024;

std::vector<std::uint8_t> Frame(std::uint32_t kind, std::uint32_t id, std::size_t length) {
  std::vector<std::uint8_t> bytes(20 + length, 'x');
  const std::uint32_t words[] = {0x5049564B, kind, id, 0, static_cast<std::uint32_t>(length)};
  std::memcpy(bytes.data(), words, sizeof(words));
  return bytes;
}

bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool Readable(int fd, int milliseconds) {
  pollfd wait = {fd, POLLIN, 0};
  return poll(&wait, 1, milliseconds) == 1;
}

// The value of a "Name:  N kB" line of /proc/PID/status, or -1.
long StatusValue(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

class HostilePeers {
 public:
  HostilePeers() {
    worker = host.StartWorker();
    ready = worker > 0 && host.InstallAndStart().empty() &&
            host.WaitForText("worker.log", "dispatch connected");
    agent = host.ServicePid();
  }
  ~HostilePeers() {
    // The writer may be blocked in a send: shutdown wakes it; the descriptors go after it.
    writing = false;
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    if (writer.joinable()) writer.join();
    for (int fd : fds) close(fd);
  }

  std::string Ipc() const { return host.Directory() + "/ipc"; }
  int Connect(const char* endpoint) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = Ipc() + "/" + endpoint + ".sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }

  AgentHost host;
  int worker = -1;
  pid_t agent = -1;
  bool ready = false;
  std::vector<int> fds;
  std::atomic<bool> writing{true};
  std::atomic<std::size_t> written{0};
  std::thread writer;
  std::function<void()> check;  // what the row looks at after the common checks
};

// A peer on the Dispatch endpoint that attaches and never answers what is relayed to it.
void SilentDispatchPeer(HostilePeers& h) {
  int fd = h.Connect("dispatch");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Frame(3, 0, 0)));
  // A call's reply shows the attach was taken: the other front end must not race it.
  ASSERT_TRUE(SendAll(fd, Frame(1, 1, 4)));
  ASSERT_TRUE(Readable(fd, 10000));
  std::vector<std::uint8_t> reply(64);
  ASSERT_GT(recv(fd, reply.data(), reply.size(), 0), 0);
}

void WorkerStopped(HostilePeers& h) { ASSERT_EQ(kill(h.worker, SIGSTOP), 0); }

// A front end attached on Transmit that never answers while the worker side relays to it: the
// relaying delivery waits in the Transmit transport's Send when the stop comes.
void SilentFrontEndRelayedTo(HostilePeers& h) {
  int fd = h.Connect("transmit");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Frame(3, 0, 0)));
  ASSERT_TRUE(SendAll(fd, Frame(1, 1, 4)));  // one call, so the agent has taken the attach
  ASSERT_TRUE(Readable(fd, 10000));
  std::vector<std::uint8_t> reply(64);
  ASSERT_GT(recv(fd, reply.data(), reply.size(), 0), 0);
  ASSERT_GT(h.host.Spawn("relayclient", {"--endpoint", "dispatch", "to the front end"}), 0);
  ASSERT_TRUE(Readable(fd, 10000)) << "the relayed request never reached the front end";
}

// Four connections that send 1 MiB requests without end and never read a reply.
void PipelinerNeverReading(HostilePeers& h) {
  std::vector<int> pipeliners;
  for (int i = 0; i < 4; ++i) {
    pipeliners.push_back(h.Connect("transmit"));
    ASSERT_GE(pipeliners.back(), 0);
  }
  h.writer = std::thread([&h, pipeliners] {
    const std::vector<std::uint8_t> request = Frame(1, 7, 1u << 20);
    for (std::size_t round = 0; h.writing; ++round) {
      if (!SendAll(pipeliners[round % pipeliners.size()], request)) return;
      h.written += request.size();
    }
  });
  // The agent reads at most a budget's worth and then no more: the writer stalls. A front end's
  // connection is served inline, so it is read no further than the request in its handler and
  // the one being read, while the replies it does not read fill its socket.
  std::size_t last = 0;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (h.written > (1u << 20) && h.written == last) return;
    last = h.written;
  }
  FAIL() << "the agent never stopped reading: " << h.written << " bytes taken";
}

// Connections that never send a byte: others are still served, and each is closed once its
// handshake time has passed.
void IdleFlood(HostilePeers& h) {
  for (int i = 0; i < kIdle; ++i) ASSERT_GE(h.Connect("transmit"), 0);
  h.check = [&h] {
    for (int fd : h.fds) {
      ASSERT_TRUE(Readable(fd, 15000)) << "an idle connection was never closed";
      char byte;
      EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    }
  };
}

// Sends every bytes to every fd without blocking on any one of them, until all are out, the
// agent has closed the connection, or the row is over.
void SendToEach(HostilePeers& h, std::vector<int> fds, std::vector<std::uint8_t> bytes) {
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<std::size_t> done(fds.size(), 0);
  while (h.writing) {
    bool pending = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i] >= bytes.size()) continue;
      ssize_t put =
          send(fds[i], bytes.data() + done[i], bytes.size() - done[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) {
        done[i] += static_cast<std::size_t>(put);
        h.written += static_cast<std::size_t>(put);
      } else if (put < 0 && errno != EAGAIN) {
        done[i] = bytes.size();  // closed by the agent
      }
      pending = pending || done[i] < bytes.size();
    }
    if (!pending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The agent's highest RSS (kB) over span, sampled.
long PeakRss(pid_t pid, std::chrono::milliseconds span) {
  long peak = 0;
  for (auto until = Clock::now() + span; Clock::now() < until;) {
    peak = std::max(peak, StatusValue(pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return peak;
}

// Connections that each announce a 1 MiB request and send all of it but the last byte: what
// they hold is charged to the module's budget as it comes, and each is closed once its frame is
// late. Before, each reserved the whole announced size and was never closed.
constexpr int kHalfSent = 400;
constexpr long kRequestBudgetKb = 128 * 1024;
constexpr long kOverBudgetKb = 32 * 1024;
void HalfSentFrameCrowd(HostilePeers& h) {
  std::vector<int> crowd;
  for (int i = 0; i < kHalfSent; ++i) {
    crowd.push_back(h.Connect("transmit"));
    ASSERT_GE(crowd.back(), 0);
  }
  std::vector<std::uint8_t> frame = Frame(1, 1, 1u << 20);
  frame.pop_back();
  h.writer = std::thread(SendToEach, std::ref(h), crowd, frame);
  // Well into the crowd's sending and before their frames' time is up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long peak = PeakRss(h.agent, std::chrono::milliseconds(1500));
  EXPECT_GT(h.written, std::size_t{kRequestBudgetKb} * 1024) << "the crowd never got going";
  if (kCheckMemory) EXPECT_LT(peak, kRequestBudgetKb + kOverBudgetKb) << "kB while the crowd sends";
  h.check = [&h, crowd] {
    for (int fd : crowd) {
      ASSERT_TRUE(Readable(fd, 15000)) << "a connection with a frame never finished stays";
    }
  };
}

// Connections that each make one call and then stay silent, as many as the agent takes: a new
// front end is still served, since the one idle longest makes way for it.
constexpr int kIdleAfterCall = 4096;
void IdleAfterOneCallCrowd(HostilePeers& h) {
  const std::vector<std::uint8_t> request = Frame(1, 1, 8);
  for (int i = 0; i < kIdleAfterCall; ++i) {
    int fd = h.Connect("transmit");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, request));
    ASSERT_TRUE(Readable(fd, 10000)) << "call " << i << " was never answered";
    std::vector<std::uint8_t> reply(64);
    ASSERT_GT(recv(fd, reply.data(), reply.size(), 0), 0);
  }
  h.check = [&h] {
    char byte;
    ASSERT_TRUE(Readable(h.fds.front(), 10000)) << "the connection idle longest was not closed";
    EXPECT_EQ(recv(h.fds.front(), &byte, 1, 0), 0);
  };
}

// Four threads that connect and hang up in a loop: a real front end's connect waits its turn in
// the full backlog instead of taking it for an absent agent.
void ChurningConnectors(HostilePeers& h) {
  const std::string path = h.Ipc() + "/transmit.sock";
  h.writer = std::thread([&h, path] {
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
      churners.emplace_back([&h, path] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        while (h.writing) {
          int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            h.written += 1;
          close(fd);
        }
      });
    }
    for (auto& churner : churners) churner.join();
  });
  while (h.written < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  h.check = [&h] {
    RelayClients many(h.Ipc(), 50, 1);
    ASSERT_TRUE(many.Finish(25000));
    int served = 0;
    for (const ClientOutcome& outcome : many.Outcomes()) served += outcome.ending == 0 ? 1 : 0;
    EXPECT_EQ(served, 50) << "front ends refused beside the churn";
  };
}

// A Dispatch peer that answers every relayed call twice, the second time with other bytes, and
// then answers a call nobody made: the front end has the first answer.
void WorkerAnswersTwice(HostilePeers& h) {
  int fd = h.Connect("dispatch");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Frame(3, 1, 0)));
  ASSERT_TRUE(Readable(fd, 10000));
  std::vector<std::uint8_t> attached(20);
  ASSERT_EQ(recv(fd, attached.data(), attached.size(), MSG_WAITALL), 20);
  h.writer = std::thread([&h, fd] {
    while (h.writing) {
      if (!Readable(fd, 100)) continue;
      std::uint32_t header[5];
      if (recv(fd, header, sizeof(header), MSG_WAITALL) != sizeof(header)) return;
      std::vector<std::uint8_t> payload(header[4]);
      if (!payload.empty() &&
          recv(fd, payload.data(), payload.size(), MSG_WAITALL) != ssize_t(payload.size()))
        return;
      std::vector<std::uint8_t> first = Frame(2, header[2], payload.size());
      std::memcpy(first.data() + 20, payload.data(), payload.size());
      std::vector<std::uint8_t> again = Frame(2, header[2], payload.size());
      std::vector<std::uint8_t> stray = Frame(2, header[2] + 1000, payload.size());
      first.insert(first.end(), again.begin(), again.end());
      first.insert(first.end(), stray.begin(), stray.end());
      if (!SendAll(fd, first)) return;
      h.written += 1;
    }
  });
}

// One front end after another, each a connection of its own making one call: the worker's call
// links follow the calls in flight (one at a time), not the agent threads that ever called.
constexpr int kOneAtATime = 1000;
constexpr long kLinkThreadsOverIdle = 16;
void OneCallAtATime(HostilePeers& h) {
  long before = StatusValue(h.worker, "Threads");
  for (int i = 0; i < kOneAtATime; ++i) {
    RelayClients one(h.Ipc(), 1, 1);
    ASSERT_TRUE(one.Finish(25000));
    ASSERT_EQ(one.Outcomes()[0].ending, 0u) << "call " << i;
  }
  EXPECT_LT(StatusValue(h.worker, "Threads"), before + kLinkThreadsOverIdle)
      << "the worker's call links grew with the front ends' threads";
}

TEST(AgentHostilePeers, NoPeerHoldsTheServiceOrItsOtherFrontEnds) {
  struct Row {
    const char* name;
    void (*arrange)(HostilePeers&);
    std::uint32_t otherFrontEnd;  // how another front end's request ends
    long maxThreads;
  } rows[] = {
      {"Dispatch peer attaches and never answers", SilentDispatchPeer, kRelayTimedOut,
       kMaxAgentThreads},
      {"worker stopped with SIGSTOP", WorkerStopped, kRelayTimedOut, kMaxAgentThreads},
      {"front end relayed to never answers", SilentFrontEndRelayedTo, kServed, kMaxAgentThreads},
      // Four connections at their budget: requests in progress, each with a handler thread.
      {"front end pipelines and never reads", PipelinerNeverReading, kServed,
       kMaxAgentThreads + 4 * 16},
      {"idle connection flood", IdleFlood, kServed, kMaxAgentThreads + kIdle},
      {"half-sent 1 MiB frame crowd", HalfSentFrameCrowd, kServed, kMaxAgentThreads + kHalfSent},
      {"idle-after-one-call crowd at the connection cap", IdleAfterOneCallCrowd, kServed,
       kMaxAgentThreads + kIdleAfterCall},
      {"churning connectors beside real front ends", ChurningConnectors, kServed,
       kMaxAgentThreads + 64},
      {"worker answers twice and answers ids never asked", WorkerAnswersTwice, kServed,
       kMaxAgentThreads},
      {"one front end after another, one call each", OneCallAtATime, kServed, kMaxAgentThreads},
      // The service manager monitor's loris (a monitor client that sends nothing) belongs here.
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostilePeers h;
    ASSERT_TRUE(h.ready);
    ASSERT_GT(h.agent, 0);
    row.arrange(h);
    if (::testing::Test::HasFatalFailure()) return;

    RelayClients other(h.Ipc(), 1, 1);
    ASSERT_TRUE(other.Finish(25000)) << "another front end was never answered";
    EXPECT_EQ(Kind(other.Outcomes()[0].ending), row.otherFrontEnd)
        << std::hex << other.Outcomes()[0].ending;

    auto began = Clock::now();
    ProcessResult query = h.host.Run("sc", {"control", "KvAgent", "13", "0"});
    EXPECT_EQ(query.status, 0) << query.output;
    EXPECT_LT(Clock::now() - began, kControlBound) << "the suspend query";

    long threads = StatusValue(h.agent, "Threads");
    EXPECT_GT(threads, 0);
    EXPECT_LT(threads, row.maxThreads);
    if (kCheckMemory) {
      EXPECT_LT(StatusValue(h.agent, "VmRSS"), kMaxAgentRssKb);
    }
    if (h.check) h.check();

    began = Clock::now();
    ProcessResult stop = h.host.Run("KvAgent", {"-stop"});
    EXPECT_EQ(stop.status, 0) << stop.output;
    EXPECT_LT(Clock::now() - began, kStopBound) << "the stop";
    EXPECT_NE(h.host.Run("sc", {"query", "KvAgent"}).output.find("STOPPED"), std::string::npos);
  }
}

}  // namespace
