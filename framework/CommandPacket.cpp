// Writing and reading the command packet's fields at their little-endian offsets.
#include "framework/CommandPacket.h"

#include <cstring>

namespace {

// Byte positions in the packet. kVersion takes two bytes, the others four; bytes 14-15, 24-27 and
// 32 onward have no field here and stay zero after InitCommandPacket.
enum Offset : std::size_t {
  kMagic = 0,
  kSize = 4,
  kCommand = 8,
  kVersion = 12,
  kSize2 = 16,
  kSize3 = 20,
  kTimeout = 28,
};

void Put16(CommandPacket* packet, std::size_t at, std::uint16_t value) {
  packet->bytes[at] = static_cast<unsigned char>(value);
  packet->bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

// Shifts keep the order the same on any host: 312 (0x138) is stored as 38 01 00 00.
void Put32(CommandPacket* packet, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) packet->bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

void InitCommandPacket(CommandPacket* packet, std::uint32_t command) {
  // Clears the time-out too, so SetPacketTimeout must come after this call.
  std::memset(packet->bytes, 0, sizeof packet->bytes);
  Put32(packet, kMagic, kCommandPacketMagic);
  Put32(packet, kSize, kCommandPacketSize);
  Put32(packet, kCommand, command);
  Put16(packet, kVersion, 2);
  Put32(packet, kSize2, kCommandPacketSize);
  Put32(packet, kSize3, kCommandPacketSize);
}

std::uint32_t PacketTimeout(const CommandPacket& packet) {
  std::uint32_t value = 0;
  // Starts at the top byte, so 20 BF 02 00 gives 0x2BF20, or 180000.
  for (int i = 3; i >= 0; --i) value = (value << 8) | packet.bytes[kTimeout + i];
  return value;
}

void SetPacketTimeout(CommandPacket* packet, std::uint32_t timeoutMs) {
  Put32(packet, kTimeout, timeoutMs);
}
