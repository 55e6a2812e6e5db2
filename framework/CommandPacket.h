// The 312-byte "fcmd" command packet: the wire contract between the agent and the worker.
// It tells the worker about service and session events; little-endian on every host.
#pragma once

#include <cstdint>

constexpr std::uint32_t kCommandPacketSize = 312;
constexpr std::uint32_t kCommandPacketMagic = 0x646D6366;  // "fcmd" in byte order
constexpr std::uint32_t kDefaultCommandTimeoutMs = 180000;

enum CommandCode : std::uint32_t {
  CommandLogOn = 6,
  CommandLogOff = 7,
  CommandStartup = 8,
  CommandShutDown = 9,
  CommandQueryRunningTask = 14,
};

struct CommandPacket {
  unsigned char bytes[kCommandPacketSize];
};

// Zeroes the packet, then writes magic, sizes, command and version; the time-out stays 0.
void InitCommandPacket(CommandPacket* packet, std::uint32_t command);

std::uint32_t PacketTimeout(const CommandPacket& packet);
void SetPacketTimeout(CommandPacket* packet, std::uint32_t timeoutMs);
