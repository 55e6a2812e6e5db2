// Reading a command packet's fields for the worker's log line.
#include "tools/worker/CommandPacketView.h"

#include <cstdio>

namespace kv::worker {
namespace {

// Reads command packets out of received bytes, least significant byte first whatever the host's
// order: 38 01 00 00 in hex gives 0x138, or 312. Bytes past the end read as 0, so
// ReadCommandPacket can take a short packet apart without a check per field. Valid then judges the
// fields, and PacketLine puts them and the verdict into the log line.
std::uint32_t Le(const std::uint8_t* data, std::uint32_t size, std::uint32_t offset, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    std::uint32_t at = offset + static_cast<std::uint32_t>(i);
    value = (value << 8) | (at < size ? data[at] : 0u);
  }
  return value;
}

}  // namespace

bool LooksLikePacket(const std::uint8_t* data, std::uint32_t size) {
  return size >= 4 && Le(data, size, 0, 4) == kPacketMagic;
}

CommandPacketView ReadCommandPacket(const std::uint8_t* data, std::uint32_t size) {
  CommandPacketView packet;
  packet.received = size;
  packet.magic = Le(data, size, 0, 4);
  packet.size = Le(data, size, 4, 4);
  packet.command = Le(data, size, 8, 4);
  packet.version = static_cast<std::uint16_t>(Le(data, size, 12, 2));
  packet.reserved1 = static_cast<std::uint16_t>(Le(data, size, 14, 2));
  packet.size2 = Le(data, size, 16, 4);
  packet.size3 = Le(data, size, 20, 4);
  packet.reserved2 = Le(data, size, 24, 4);
  packet.timeoutMs = Le(data, size, 28, 4);
  packet.bodyZero = true;
  // With 32 bytes or fewer the loop does not run and bodyZero stays true, so Valid has to check
  // the received length as well.
  for (std::uint32_t at = 32; at < size; ++at) packet.bodyZero = packet.bodyZero && data[at] == 0;
  return packet;
}

bool CommandPacketView::Valid() const {
  // The command and the timeout are not judged here; an unknown command can still be in a valid
  // packet.
  return received == kPacketSize && magic == kPacketMagic && size == kPacketSize && version == 2 &&
         reserved1 == 0 && size2 == kPacketSize && size3 == kPacketSize && reserved2 == 0 &&
         bodyZero;
}

std::string PacketLine(const CommandPacketView& packet) {
  char line[128];
  std::snprintf(line, sizeof(line), "packet command=%u timeout=%u size=%u valid=%s", packet.command,
                packet.timeoutMs, packet.received, packet.Valid() ? "yes" : "no");
  return line;
}

}  // namespace kv::worker
