// What a test can tell a fake component module, and what the module counts. Every fake module
// exports KvFakeControl() next to (or, in the "noexport" build, instead of) KvCreateObject.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/ResultCode.h"

// What IAuthority::OpenProcessByName returns while it is told to find nothing.
constexpr ResultCode kFakeProcessNotFound = 0x00A07112;

// What ITransmit::Send returns once its transport has been closed, and a held Send that the
// Close ended.
constexpr ResultCode kFakeClosed = 0x00B07113;

// The steps of a command connection (a transport opened in mode 0) at which it can be held, as
// one to a worker that does not answer: its Open, its Send before the packet has gone out, or
// its Send waiting for the reply once the packet has.
enum class FakeStep : int { None, Open, Send, Reply };

// NullCreator: KvCreateObject returns 0 and leaves the creator null, breaking its contract.
enum class FakeCreatorFault : int { None, WrongClass, WrongId, NullInterface, NullCreator };

struct FakeControl {
  // Receives one entry per call the module sees, in order; set by the test.
  void (*journal)(const wchar_t* entry);

  std::uint32_t factoryResult;  // non-zero: KvCreateObject fails with this value
  bool creatorDespiteResult;    // ...and still hands out a creator, which the caller must not touch
  FakeCreatorFault creatorFault;
  std::uint32_t factoryLastError;  // non-zero: KvCreateObject leaves this as the last error

  ResultCode isInstalled, install, uninstall, start, stop, openEventLog;  // IService
  ResultCode reportResult;                                                // IProductEx
  ResultCode openProcessByName;                                           // IAuthority
  ResultCode open, close, send;                                           // ITransmit

  std::atomic<int> creatorsMade, creatorReleases, interfacesMade, interfaceReleases;

  // IAuthority::OpenProcessByName finds nothing for this many calls before it returns
  // openProcessByName; lookups counts its calls.
  int lookupsBeforeFound;
  std::atomic<int> lookups;

  // ITransmit::Send waits while holdSends is set; sendsHeld counts the Sends waiting. A Release
  // that comes while its own transport is inside Send journals "Release() during Send".
  std::atomic<bool> holdSends;
  std::atomic<int> sendsHeld;

  // A command connection waits at this step until the test sets it back to None; a wait in
  // Send also ends at its transport's Close (as a real transport's does), with kFakeClosed.
  // commandsHeld counts the calls waiting.
  std::atomic<FakeStep> holdCommandAt;
  std::atomic<int> commandsHeld;

  // ITransmit::Send keeps a copy of what it was given, and can take its time.
  unsigned char lastSent[512];
  std::uint32_t lastSentSize;
  std::uint32_t sendDelayMs;
  // ITransmit::Close takes this long, and then journals "Close() returned".
  std::uint32_t closeDelayMs;
  // ITransmit::Send writes this much garbage into the reply buffer and reply count.
  bool scribbleReply;
};

using FakeControlFn = FakeControl* (*)();
