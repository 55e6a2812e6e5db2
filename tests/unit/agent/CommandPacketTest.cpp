// The command packet's bytes for every command, and its little-endian time-out.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/CommandPacket.h"

namespace {

// Checks the 312-byte packet byte by byte for five commands, and its time-out field for place and
// byte order. The size appears as 0x38, 0x01 at offsets 4, 16 and 20, the command at offset 8.
TEST(CommandPacket, BytesForEveryCommand) {
  for (std::uint32_t command : {6u, 7u, 8u, 9u, 14u}) {
    SCOPED_TRACE(command);
    CommandPacket packet;
    // Filled with junk first, so a byte that InitCommandPacket leaves unset shows up.
    std::memset(packet.bytes, 0xAB, sizeof packet.bytes);
    InitCommandPacket(&packet, command);
    const unsigned char head[32] = {
        0x66, 0x63, 0x6D, 0x64, 0x38, 0x01, 0,    0,    static_cast<unsigned char>(command),
        0,    0,    0,    0x02, 0x00, 0x00, 0x00, 0x38, 0x01,
        0,    0,    0x38, 0x01, 0,    0,    0,    0,    0,
        0,    0,    0,    0,    0};
    for (int i = 0; i < 32; ++i) EXPECT_EQ(packet.bytes[i], head[i]) << "byte " << i;
    for (std::size_t i = 32; i < kCommandPacketSize; ++i)
      ASSERT_EQ(packet.bytes[i], 0) << "byte " << i;
    EXPECT_EQ(PacketTimeout(packet), 0u);
  }
  static_assert(sizeof(CommandPacket) == 312);
}

TEST(CommandPacket, TimeoutIsLittleEndianAtOffset28) {
  CommandPacket packet;
  InitCommandPacket(&packet, 8);
  SetPacketTimeout(&packet, 180000);
  // 180000 is 0x0002BF20, stored lowest byte first.
  const unsigned char expected[4] = {0x20, 0xBF, 0x02, 0x00};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(packet.bytes[28 + i], expected[i]);
  EXPECT_EQ(PacketTimeout(packet), 180000u);
}

}  // namespace
