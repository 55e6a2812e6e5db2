// A received command packet read field by field (312 bytes, little-endian, "fcmd" first).
// The reading is the worker's own, apart from the agent's encoder, so that the contract test
// between the two catches a fault on either side; only the constants are shared.
#pragma once

#include <cstdint>
#include <string>

#include "framework/CommandPacket.h"

namespace kv::worker {

constexpr std::uint32_t kPacketSize = kCommandPacketSize;
constexpr std::uint32_t kPacketMagic = kCommandPacketMagic;

struct CommandPacketView {
  std::uint32_t received = 0;  // bytes that arrived
  std::uint32_t magic = 0, size = 0, command = 0;
  std::uint16_t version = 0, reserved1 = 0;
  std::uint32_t size2 = 0, size3 = 0, reserved2 = 0, timeoutMs = 0;
  bool bodyZero = false;
  // 312 bytes whose fixed fields and zero body are as the packet layout says.
  bool Valid() const;
};

// True when the bytes begin with the packet magic; fields past the end of the bytes stay 0.
bool LooksLikePacket(const std::uint8_t* data, std::uint32_t size);
CommandPacketView ReadCommandPacket(const std::uint8_t* data, std::uint32_t size);
// "packet command=N timeout=N size=N valid=yes|no", size being the bytes received.
std::string PacketLine(const CommandPacketView& packet);

}  // namespace kv::worker
