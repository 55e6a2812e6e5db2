#include "tools/relay-client/HostilePeers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/Frame.h"
#include "components/ipc/IpcErrors.h"
#include "components/ipc/Stream.h"
#include "framework/ModuleIds.h"

namespace kv::relayclient {
namespace {

using Clock = std::chrono::steady_clock;
using kv::ipc::Endpoint;
using kv::ipc::FrameHeader;
using kv::ipc::Stream;

std::mutex g_lines;

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

void Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lines);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

ResultCode ConnectTo(Endpoint endpoint, std::unique_ptr<Stream>* stream) {
  std::string address;
  ResultCode result = kv::ipc::ResolveEndpoint(RelayClientModuleId, endpoint, &address);
  return IsFailure(result) ? result : kv::ipc::Connect(RelayClientModuleId, address, stream);
}

std::vector<std::uint8_t> FrameBytes(std::uint32_t kind, std::uint32_t id,
                                     const std::vector<std::uint8_t>& payload,
                                     std::uint32_t announced) {
  FrameHeader header;
  header.kind = kind;
  header.requestId = id;
  header.length = announced;
  std::vector<std::uint8_t> bytes(kv::ipc::kFrameHeaderSize);
  kv::ipc::EncodeFrameHeader(header, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<std::uint8_t> FrameBytes(std::uint32_t kind, std::uint32_t id,
                                     const std::vector<std::uint8_t>& payload) {
  return FrameBytes(kind, id, payload, static_cast<std::uint32_t>(payload.size()));
}

bool ReadExactly(Stream& stream, std::uint8_t* buffer, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    long got = stream.Read(buffer + done, size - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The next whole frame, or false when the stream ended or broke.
bool ReadFrame(Stream& stream, FrameHeader* header, std::vector<std::uint8_t>* payload) {
  std::uint8_t head[kv::ipc::kFrameHeaderSize];
  if (!ReadExactly(stream, head, sizeof(head))) return false;
  kv::ipc::DecodeResult decoded = kv::ipc::DecodeFrame(head, sizeof(head));
  if (decoded.status != kv::ipc::DecodeStatus::Complete &&
      decoded.status != kv::ipc::DecodeStatus::NeedMore)
    return false;
  *header = decoded.header;
  payload->resize(header->length);
  return ReadExactly(stream, payload->data(), payload->size());
}

bool Attach(Stream& stream) {
  if (!stream.Write(FrameBytes(kv::ipc::FrameAttach, 1, {}).data(), kv::ipc::kFrameHeaderSize))
    return false;
  FrameHeader header;
  std::vector<std::uint8_t> payload;
  return ReadFrame(stream, &header, &payload) && header.kind == kv::ipc::FrameReply &&
         header.requestId == 1;
}

// The echo, the same id with the echo's letters turned round in case, and an id never asked,
// in one write so that they arrive together.
std::vector<std::uint8_t> ThreeAnswers(const FrameHeader& request,
                                       const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> other(payload);
  for (std::uint8_t& byte : other) {
    byte = static_cast<std::uint8_t>(std::isupper(byte) ? std::tolower(byte) : std::toupper(byte));
  }
  std::vector<std::uint8_t> bytes = FrameBytes(kv::ipc::FrameReply, request.requestId, payload);
  for (const auto& extra : {FrameBytes(kv::ipc::FrameReply, request.requestId, other),
                            FrameBytes(kv::ipc::FrameReply, request.requestId + 1000, other)}) {
    bytes.insert(bytes.end(), extra.begin(), extra.end());
  }
  return bytes;
}

}  // namespace

int AnswerTwice(Endpoint endpoint) {
  std::unique_ptr<Stream> stream;
  ResultCode result = ConnectTo(endpoint, &stream);
  if (IsFailure(result) || !Attach(*stream)) {
    std::fprintf(stderr, "relayclient: cannot attach to the %s endpoint (0x%x)\n",
                 kv::ipc::EndpointName(endpoint), result);
    return 2;
  }
  Line("serving");
  FrameHeader header;
  std::vector<std::uint8_t> payload;
  while (ReadFrame(*stream, &header, &payload)) {
    if (header.kind != kv::ipc::FrameRequest) continue;
    std::vector<std::uint8_t> answers = ThreeAnswers(header, payload);
    if (!stream->Write(answers.data(), answers.size())) break;
    Line("request bytes=" + std::to_string(payload.size()) + " answered-twice");
  }
  Line("closed by the relay");
  return 0;
}

namespace {

// One connection of the crowd: its call, then its frame one byte short, then the wait for the
// agent to close it. The outcome: 0 closed, 1 still open at until, 2 no connection or call.
struct HalfSender {
  std::unique_ptr<Stream> stream;
  std::atomic<int> outcome{1};
  std::atomic<bool> sent{false};
  Clock::time_point sentAt;
};

void SendHalf(HalfSender* sender, Endpoint endpoint, const std::vector<std::uint8_t>* frame,
              Clock::time_point until) {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
  const std::vector<std::uint8_t> call = FrameBytes(kv::ipc::FrameRequest, 1, {'c', 'a', 'l', 'l'});
  if (IsFailure(ConnectTo(endpoint, &sender->stream)) ||
      !sender->stream->Write(call.data(), call.size()) ||
      !ReadFrame(*sender->stream, &header, &payload) || header.kind != kv::ipc::FrameReply) {
    sender->outcome = 2;
    sender->sent = true;
    return;
  }
  bool whole = sender->stream->Write(frame->data(), frame->size());
  sender->sentAt = Clock::now();
  sender->sent = true;
  if (!whole) {  // closed before it took the frame's bytes
    sender->outcome = 0;
    return;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  std::uint8_t byte = 0;
  long got = sender->stream->ReadWithin(&byte, 1, std::max(left, std::chrono::milliseconds(0)));
  // The end of the stream or its reset; a byte would be an answer to a frame never finished.
  sender->outcome = got == 0 || got == -1 ? 0 : 1;
}

}  // namespace

int HalfSentCrowd(Endpoint endpoint, int count, int withinSeconds,
                  const std::function<int()>& frontEnd) {
  std::vector<std::uint8_t> frame =
      FrameBytes(kv::ipc::FrameRequest, 2, std::vector<std::uint8_t>(kv::ipc::kMaxPayload - 1, 'x'),
                 kv::ipc::kMaxPayload);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(withinSeconds);
  std::vector<HalfSender> senders(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  for (HalfSender& sender : senders)
    threads.emplace_back(SendHalf, &sender, endpoint, &frame, until);
  int outcome = 0;
  Clock::time_point lastSent = Clock::now();
  for (HalfSender& sender : senders) {
    while (!sender.sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (sender.outcome == 2) outcome = 2;
    lastSent = std::max(lastSent, sender.sentAt);
  }
  if (outcome == 2) {
    std::fprintf(stderr, "relayclient: a connection of the crowd could not make its call\n");
  } else {
    Line("half-sent connected=" + std::to_string(count));
    outcome = frontEnd();
  }
  for (std::thread& thread : threads) thread.join();
  int closed = 0;
  for (HalfSender& sender : senders) closed += sender.outcome == 0 ? 1 : 0;
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastSent);
  Line("half-sent closed=" + std::to_string(closed) + " of " + std::to_string(count) +
       " after=" + std::to_string(after.count()));
  return outcome == 2 ? 2 : (closed < count ? 1 : outcome);
}

namespace {

// Connects and makes one call: 0, or the connect's failure, or 1 when the call got no reply.
ResultCode ConnectAndCall(Endpoint endpoint, std::unique_ptr<Stream>* stream) {
  const std::vector<std::uint8_t> call = FrameBytes(kv::ipc::FrameRequest, 1, {'c', 'a', 'l', 'l'});
  // Under a loaded Wine the client's check of the pipe's server (which asks the service manager)
  // now and then fails and refuses the connect: this crowd is about the agent's admission, so a
  // refusal is tried again, a few times.
  ResultCode connected = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    connected = ConnectTo(endpoint, stream);
    if (NumberOf(connected) != kv::ipc::IpcErrPeerRefused) break;
  }
  if (IsFailure(connected)) return connected;
  FrameHeader header;
  std::vector<std::uint8_t> payload;
  bool answered = (*stream)->Write(call.data(), call.size()) &&
                  ReadFrame(**stream, &header, &payload) && header.kind == kv::ipc::FrameReply;
  return answered ? 0 : 1;
}

}  // namespace

int IdleAfterCallCrowd(Endpoint endpoint, int count, int withinSeconds,
                       const std::function<int()>& frontEnd) {
  // Made by a few threads side by side: one at a time takes long under Wine.
  constexpr int kMakers = 8;
  std::vector<std::unique_ptr<Stream>> streams(static_cast<std::size_t>(count));
  std::atomic<ResultCode> failure{ConnectAndCall(endpoint, &streams[0])};
  std::atomic<std::size_t> next{1};
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers && failure == 0; ++m) {
    makers.emplace_back([&] {
      for (;;) {
        const std::size_t i = next++;
        if (failure != 0 || i >= streams.size()) return;
        ResultCode outcome = ConnectAndCall(endpoint, &streams[i]);
        if (outcome != 0) failure = outcome;
      }
    });
  }
  for (std::thread& maker : makers) maker.join();
  if (failure != 0) {
    // On standard output, where the scenario runners show it.
    Line(
        "idle-after-call failed: " + std::string(failure == 1 ? "a call got no reply" : "connect") +
        " (0x" + Hex(failure) + ")");
    return 2;
  }
  Line("idle-after-call connected=" + std::to_string(count));
  int outcome = frontEnd();
  std::uint8_t byte = 0;
  long got = streams[0]->ReadWithin(&byte, 1, std::chrono::seconds(withinSeconds));
  // The end of the stream or its reset; a byte would be a peer that spoke unasked.
  bool closed = got == 0 || got == -1;
  Line(std::string("idle-after-call longest-idle closed=") + (closed ? "yes" : "no"));
  return closed ? outcome : 1;
}

int Churn(Endpoint endpoint, int count, const std::function<int()>& frontEnd) {
  std::atomic<bool> churning{true};
  std::atomic<long> connects{0};
  std::vector<std::thread> churners;
  for (int c = 0; c < count; ++c) {
    churners.emplace_back([&] {
      while (churning) {
        std::unique_ptr<Stream> stream;
        if (!IsFailure(ConnectTo(endpoint, &stream))) ++connects;
      }
    });
  }
  // Under way before the front end calls, unless nothing connects at all.
  for (auto end = Clock::now() + std::chrono::seconds(30); connects < 100 && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int outcome = frontEnd();
  churning = false;
  for (std::thread& churner : churners) churner.join();
  Line("churn connects=" + std::to_string(connects.load()));
  return outcome;
}

}  // namespace kv::relayclient
