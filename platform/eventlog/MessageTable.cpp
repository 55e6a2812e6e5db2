// Finding a message by id in a message-table block.
#include "platform/eventlog/MessageTable.h"

namespace kv::eventlog {
namespace {

// Looks up a message by scanning the block ranges for the id, walking the matching block's entries
// and converting the found text with FromUtf16. U32 and U16 build values byte by byte, so neither
// alignment nor host byte order matters, but they check no bounds: FindMessage must do so before
// each read.
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr std::uint16_t kUnicodeEntry = 1;

// wchar_t is UTF-32 here: surrogate pairs become one character, a lone surrogate U+FFFD.
PlatformWString FromUtf16(const std::uint8_t* p, std::size_t units) {
  PlatformWString text;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t unit = U16(p + 2 * i);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      std::uint32_t low = U16(p + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    text.push_back(unit >= 0xD800 && unit <= 0xDFFF ? L'\uFFFD' : static_cast<wchar_t>(unit));
  }
  return text;
}

}  // namespace

DWORD FindMessage(const Bytes& table, DWORD id, PlatformWString* text) {
  const std::size_t size = table.size();
  if (size < 4) return ERROR_INVALID_DATA;
  const std::uint32_t blocks = U32(table.data());
  // Dividing avoids a product that could overflow; a 28-byte table admits at most two blocks.
  if (blocks > (size - 4) / 12) return ERROR_INVALID_DATA;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::uint8_t* block = table.data() + 4 + 12 * static_cast<std::size_t>(b);
    const std::uint32_t low = U32(block), high = U32(block + 4);
    if (id < low || id > high) continue;
    // Entries have different lengths: walk from the block's first one.
    std::size_t offset = U32(block + 8);
    for (std::uint32_t current = low;; ++current) {
      // The order matters: size - offset is unsigned and would wrap if offset were past the end.
      if (offset > size || size - offset < 4) return ERROR_INVALID_DATA;
      const std::uint16_t length = U16(table.data() + offset);
      // The minimum of 4 covers the header and also guarantees that the walk moves forward.
      if (length < 4 || length > size - offset) return ERROR_INVALID_DATA;
      if (current == id) {
        if (U16(table.data() + offset + 2) != kUnicodeEntry) return ERROR_INVALID_DATA;
        *text = FromUtf16(table.data() + offset + 4, (length - 4) / 2);
        return 0;
      }
      offset += length;
    }
  }
  return kErrorMessageNotFound;
}

}  // namespace kv::eventlog
