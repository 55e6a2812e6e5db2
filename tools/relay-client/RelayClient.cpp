// relayclient: sends messages in through an endpoint and prints one line per reply,
// "result=0xN bytes=N" (with " text=..." under --show). Exit 0 when every reply came and none is
// a failure, 1 when one failed or did not come, 2 when it cannot connect or is used wrongly.
//
//   relayclient [--endpoint transmit|dispatch|worker] [--show] [--clients N] [--count M]
//               [--reconnect] [--packet COMMAND] [--dir DIR] MESSAGE...
//   relayclient --serve [--endpoint transmit|dispatch] [--answer-twice] [--dir DIR]
//   relayclient --idle N [--within SECONDS] [--endpoint E] [--dir DIR]
//   relayclient (--half-sent N | --idle-after-call N) [--within SECONDS] [OPTIONS] MESSAGE...
//   relayclient --churn N [OPTIONS] MESSAGE...
//
// --packet sends a 312-byte command packet instead of text. --clients runs N connections at once,
// each sending every message M times (--reconnect: each call on a connection of its own). --serve
// attaches (so that the relay's Send comes here), echoes each request with result 0 and prints
// "request bytes=N" until SIGINT/SIGTERM or the relay goes away. --idle opens N connections, prints
// "idle connected=N", sends nothing and waits until the peer has closed every one, then prints
// "idle closed=K of N after=MS" (MS from the last connection made); exit 0 when all were closed
// within SECONDS (default 30).
// --answer-twice, --half-sent, --idle-after-call and --churn are the hostile peers of
// HostilePeers.h; the last three make the run's calls beside them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/Endpoint.h"
#include "components/ipc/Frame.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/Stream.h"
#include "framework/CommandPacket.h"
#include "tools/common/ToolHost.h"
#include "tools/common/ToolPrologue.h"
#include "tools/relay-client/HostilePeers.h"

namespace {

using kv::ipc::Endpoint;

// Sends the messages of the command line as calls and prints their replies or, with --serve,
// attaches and echoes what is relayed to it. main parses the options, then either runs Serve on
// its own thread or starts one thread per client, each running RunClient with its own connection
// and reply buffer. Both ways get their connection from Open. The client threads share the
// options, which nothing changes after parsing, and standard output, which g_output guards.
constexpr std::uint32_t kClientModuleId = RelayClientModuleId;

struct Options {
  Endpoint endpoint = Endpoint::Transmit;
  bool show = false;
  bool serve = false;
  bool answerTwice = false;
  bool reconnect = false;
  int idle = 0;
  int halfSent = 0;
  int idleAfterCall = 0;
  int within = 30;
  int churn = 0;
  int clients = 1;
  int count = 1;
  std::vector<std::vector<std::uint8_t>> messages;
};

// Held for a whole output line, because a line is built from up to three printf calls and other
// threads could otherwise print between them.
std::mutex g_output;

std::vector<std::uint8_t> PacketFor(std::uint32_t command) {
  CommandPacket packet;
  InitCommandPacket(&packet, command);
  return std::vector<std::uint8_t>(packet.bytes, packet.bytes + kCommandPacketSize);
}

// Resolves, connects, wraps the stream and starts the connection, in that order. Each step needs
// the one before, so result keeps the first failure, and the caller gets null if any step fails.
std::shared_ptr<kv::ipc::PeerConnection> Open(Endpoint endpoint,
                                              kv::ipc::PeerConnection::Handler handler) {
  std::string address;
  std::unique_ptr<kv::ipc::Stream> stream;
  ResultCode result = kv::ipc::ResolveEndpoint(kClientModuleId, endpoint, &address);
  if (!IsFailure(result)) result = kv::ipc::Connect(kClientModuleId, address, &stream);
  if (IsFailure(result)) {
    std::fprintf(stderr, "relayclient: cannot connect to the %s endpoint (0x%x)\n",
                 kv::ipc::EndpointName(endpoint), result);
    return nullptr;
  }
  auto connection = std::make_shared<kv::ipc::PeerConnection>(std::move(stream), kClientModuleId,
                                                              std::move(handler));
  if (IsFailure(connection->Start())) return nullptr;
  return connection;
}

// 0 all good, 1 a reply failed, 2 no connection.
int RunClient(const Options& options) {
  std::shared_ptr<kv::ipc::PeerConnection> connection;
  std::vector<std::uint8_t> reply(kv::ipc::kMaxPayload);
  int outcome = 0;
  for (int round = 0; round < options.count; ++round) {
    for (const auto& message : options.messages) {
      if (!connection && !(connection = Open(options.endpoint, {}))) return 2;
      std::uint32_t replySize = static_cast<std::uint32_t>(reply.size());
      ResultCode result = connection->Call(
          message.data(), static_cast<std::uint32_t>(message.size()), reply.data(), &replySize);
      if (IsFailure(result)) outcome = 1;
      if (options.reconnect) {
        connection->Shutdown();
        connection.reset();
      }
      std::lock_guard<std::mutex> lock(g_output);
      std::printf("result=0x%x bytes=%u", result, replySize);
      if (options.show)
        std::printf(" text=%.*s", static_cast<int>(replySize),
                    reinterpret_cast<const char*>(reply.data()));
      std::printf("\n");
    }
  }
  return outcome;
}

int Serve(const Options& options) {
  kv::tools::CatchSignals();  // before the connection's threads start
  auto connection = Open(options.endpoint, [&](const std::uint8_t* data, std::uint32_t size,
                                               std::uint8_t* reply, std::uint32_t* replySize) {
    // The echo is cut to the room the caller offers: a request of 10 bytes with room for 8 returns
    // 8, while the line below still reports 10.
    std::uint32_t copied = size < *replySize ? size : *replySize;
    std::memcpy(reply, data, copied);
    *replySize = copied;
    std::lock_guard<std::mutex> lock(g_output);
    std::printf("request bytes=%u", size);
    if (options.show)
      std::printf(" text=%.*s", static_cast<int>(size), reinterpret_cast<const char*>(data));
    std::printf("\n");
    // Flushed per request, so that a program reading this output through a pipe sees the line at
    // once.
    std::fflush(stdout);
    return ResultCode{0};
  });
  if (!connection || !connection->Attach()) return 2;
  {
    std::lock_guard<std::mutex> lock(g_output);
    std::printf("serving\n");
    std::fflush(stdout);
  }
  kv::tools::Signal signal = kv::tools::Signal::Stop;
  // The wait is bounded so that the end of the connection is noticed without a signal. Signals
  // other than Stop do not end the loop.
  while (!connection->Ended()) {
    if (kv::tools::WaitForSignal(100, &signal) && signal == kv::tools::Signal::Stop) break;
  }
  return 0;
}

ResultCode ConnectStream(Endpoint endpoint, std::unique_ptr<kv::ipc::Stream>* stream) {
  std::string address;
  ResultCode result = kv::ipc::ResolveEndpoint(kClientModuleId, endpoint, &address);
  return IsFailure(result) ? result : kv::ipc::Connect(kClientModuleId, address, stream);
}

// Connections that never send: the peer must end each one by itself.
int HoldIdle(const Options& options) {
  std::vector<std::unique_ptr<kv::ipc::Stream>> streams(static_cast<std::size_t>(options.idle));
  for (auto& stream : streams) {
    ResultCode result = ConnectStream(options.endpoint, &stream);
    if (IsFailure(result)) {
      std::fprintf(stderr, "relayclient: cannot connect to the %s endpoint (0x%x)\n",
                   kv::ipc::EndpointName(options.endpoint), result);
      return 2;
    }
  }
  std::printf("idle connected=%d\n", options.idle);
  std::fflush(stdout);
  const auto began = std::chrono::steady_clock::now();
  const auto end = began + std::chrono::seconds(options.within);
  int closed = 0;
  char byte = 0;
  for (auto& stream : streams) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    long got = stream->ReadWithin(&byte, 1, left);
    // The end of the stream, or its reset; a byte would be a peer that spoke unasked.
    if (got == 0 || got == -1) ++closed;
  }
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::printf("idle closed=%d of %d after=%lld\n", closed, options.idle,
              static_cast<long long>(after.count()));
  return closed == options.idle ? 0 : 1;
}

// A count or a span in seconds: a whole number above zero.
bool PositiveCount(const char* text, int* into) {
  *into = std::atoi(text);
  return *into > 0;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--show") {
      options->show = true;
    } else if (arg == "--serve") {
      options->serve = true;
    } else if (arg == "--answer-twice") {
      options->answerTwice = true;
    } else if (arg == "--reconnect") {
      options->reconnect = true;
    } else if (arg == "--half-sent" && hasValue) {
      if (!PositiveCount(argv[++i], &options->halfSent)) return false;
    } else if (arg == "--idle-after-call" && hasValue) {
      if (!PositiveCount(argv[++i], &options->idleAfterCall)) return false;
    } else if (arg == "--within" && hasValue) {
      if (!PositiveCount(argv[++i], &options->within)) return false;
    } else if (arg == "--churn" && hasValue) {
      if (!PositiveCount(argv[++i], &options->churn)) return false;
    } else if (arg == "--endpoint" && hasValue) {
      std::string name = argv[++i];
      if (name == "transmit")
        options->endpoint = Endpoint::Transmit;
      else if (name == "dispatch")
        options->endpoint = Endpoint::Dispatch;
      else if (name == "worker")
        options->endpoint = Endpoint::Worker;
      else
        return false;
    } else if (arg == "--idle" && hasValue) {
      if (!PositiveCount(argv[++i], &options->idle)) return false;
    } else if (arg == "--clients" && hasValue) {
      options->clients = std::atoi(argv[++i]);
    } else if (arg == "--count" && hasValue) {
      options->count = std::atoi(argv[++i]);
    } else if (arg == "--packet" && hasValue) {
      options->messages.push_back(
          PacketFor(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0))));
    } else if (arg == "--dir" && hasValue) {
      kv::tools::SetEnvironment("KV_IPC_DIR", argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return false;
    } else {
      options->messages.emplace_back(arg.begin(), arg.end());
    }
  }
  if (options->answerTwice && !options->serve) return false;
  const int crowds = (options->idle > 0) + (options->halfSent > 0) + (options->idleAfterCall > 0) +
                     (options->churn > 0);
  if (crowds > 1) return false;
  return options->clients > 0 && options->count > 0 &&
         (options->serve || options->idle > 0 || !options->messages.empty());
}

}  // namespace

constexpr kv::tools::Tool kTool = {
    "relayclient",
    "relayclient [--endpoint transmit|dispatch|worker] [--show] [--clients N] [--count M]\n"
    "                   [--reconnect] [--packet COMMAND] [--dir DIR] MESSAGE...\n"
    "relayclient --serve [--endpoint transmit|dispatch] [--show] [--answer-twice] [--dir DIR]\n"
    "relayclient --idle N [--within SECONDS] [--endpoint E] [--dir DIR]\n"
    "relayclient (--half-sent N | --idle-after-call N) [--within SECONDS] [OPTIONS] MESSAGE...\n"
    "relayclient --churn N [OPTIONS] MESSAGE...",
    "Sends each MESSAGE in through an endpoint (default: transmit, the agent's relay) and prints\n"
    "one line per reply, \"result=0xN bytes=N\"; --show adds \" text=...\", the reply itself.\n"
    "--packet sends a 312-byte command packet instead of text; --clients runs N connections at\n"
    "once, each sending every message M times (--reconnect: each call on a connection of its\n"
    "own, one after another); --dir names the endpoints' directory (else KV_IPC_DIR).\n"
    "--serve attaches so that the relay's Send comes here, echoes each request with\n"
    "result 0 and prints \"request bytes=N\" until interrupted or the relay goes away.\n"
    "--idle opens N connections that send nothing, prints \"idle connected=N\" and waits until\n"
    "the peer has closed them, then prints \"idle closed=K of N after=MS\".\n"
    "Hostile peers: --answer-twice (with --serve) answers each request, again with other bytes\n"
    "and for an id never asked, and prints \"closed by the relay\" when the agent closes it;\n"
    "--half-sent opens N connections that make one call each and then send a 1 MiB frame one\n"
    "byte short, makes the run's calls beside them and prints \"half-sent closed=K of N\n"
    "after=MS\" once the agent has closed them (exit 1 when one is still open after SECONDS);\n"
    "--idle-after-call opens N connections that make one call each and then stay silent, makes\n"
    "the run's calls beside them and prints \"idle-after-call longest-idle closed=yes\" once the\n"
    "agent has closed the first of them (exit 1 when it is still open after SECONDS);\n"
    "--churn makes the calls while N threads connect and hang up in a loop.\n"
    "Exit status: 0 when every reply came and none is a failure (--idle: every connection was\n"
    "closed within SECONDS, default 30), 1 when one failed or did not come, 2 when it cannot\n"
    "connect or is used wrongly.\n"};

// The run's calls: every message from each of the clients' connections at once.
static int RunClients(const Options& options) {
  std::vector<std::thread> clients;
  std::vector<int> outcomes(static_cast<std::size_t>(options.clients), 0);
  for (int c = 0; c < options.clients; ++c) {
    clients.emplace_back([&, c] { outcomes[static_cast<std::size_t>(c)] = RunClient(options); });
  }
  int exitCode = 0;
  for (int c = 0; c < options.clients; ++c) {
    clients[static_cast<std::size_t>(c)].join();
    if (outcomes[static_cast<std::size_t>(c)] > exitCode)
      exitCode = outcomes[static_cast<std::size_t>(c)];
  }
  std::fflush(stdout);
  return exitCode;
}

int main(int argc, char** argv) {
  if (int answered = kv::tools::AnswerHelpOrVersion(kTool, argc, argv); answered >= 0)
    return answered;
  Options options;
  if (!ParseOptions(argc, argv, &options)) return kv::tools::UsageError(kTool);
  if (options.serve) {
    return options.answerTwice ? kv::relayclient::AnswerTwice(options.endpoint) : Serve(options);
  }
  if (options.idle > 0) return HoldIdle(options);
  auto frontEnd = [&options] { return RunClients(options); };
  if (options.halfSent > 0) {
    return kv::relayclient::HalfSentCrowd(options.endpoint, options.halfSent, options.within,
                                          frontEnd);
  }
  if (options.idleAfterCall > 0) {
    kv::tools::AllowManyConnections();
    return kv::relayclient::IdleAfterCallCrowd(options.endpoint, options.idleAfterCall,
                                               options.within, frontEnd);
  }
  if (options.churn > 0) return kv::relayclient::Churn(options.endpoint, options.churn, frontEnd);
  return frontEnd();
}
