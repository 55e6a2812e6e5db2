// Framing the event log's records, and finding them again after a torn one.
#include "platform/eventlog/EventLogFraming.h"

#include <zlib.h>

#include <cstdio>

namespace kv::eventlog {
namespace {

constexpr char kMarker = '\x1e';
constexpr std::string_view kMagic = "\x1eKV1 ";
constexpr std::size_t kHeaderSize = kMagic.size() + 9 + 9;  // magic, "%08x " twice

std::uint32_t Crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

bool ParseHex8(std::string_view text, std::uint32_t* value) {
  std::uint32_t n = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    n = n << 4 | static_cast<std::uint32_t>(digit);
  }
  *value = n;
  return true;
}

// The length of the framed record at the start of rest, or 0 when none lies whole there.
std::size_t FramedRecordAt(std::string_view rest, std::string_view* payload) {
  std::uint32_t length = 0, crc = 0;
  if (rest.size() < kHeaderSize || rest.substr(0, kMagic.size()) != kMagic ||
      !ParseHex8(rest.substr(kMagic.size(), 8), &length) || rest[kMagic.size() + 8] != ' ' ||
      !ParseHex8(rest.substr(kMagic.size() + 9, 8), &crc) || rest[kHeaderSize - 1] != ' ' ||
      rest.size() - kHeaderSize <= length || rest[kHeaderSize + length] != '\n') {
    return 0;
  }
  *payload = rest.substr(kHeaderSize, length);
  return Crc32(*payload) == crc ? kHeaderSize + length + 1 : 0;
}

// An unframed line of an older log: whole (ended by '\n') and free of markers, or 0.
std::size_t BareLineAt(std::string_view rest, std::string_view* payload) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos || end == 0) return 0;
  if (rest.substr(0, end).find(kMarker) != std::string_view::npos) return 0;
  *payload = rest.substr(0, end);
  return end + 1;
}

}  // namespace

PlatformString FrameEventRecord(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  char header[kHeaderSize + 1];
  std::snprintf(header, sizeof header, "%.*s%08x %08x ", static_cast<int>(kMagic.size()),
                kMagic.data(), static_cast<unsigned>(line.size()), Crc32(line));
  PlatformString framed(header, kHeaderSize);
  framed.append(line.data(), line.size());
  framed.push_back('\n');
  return framed;
}

void SplitEventLog(std::string_view contents, std::vector<std::string_view>* lines,
                   std::vector<SkippedBytes>* skipped) {
  std::size_t at = 0;
  while (at < contents.size()) {
    const std::string_view rest = contents.substr(at);
    std::string_view payload;
    std::size_t taken =
        rest[0] == kMarker ? FramedRecordAt(rest, &payload) : BareLineAt(rest, &payload);
    if (taken != 0) {
      lines->push_back(payload);
      at += taken;
      continue;
    }
    // Nothing readable here: on to the next marker, which no payload holds.
    std::size_t next = contents.find(kMarker, at + 1);
    if (next == std::string_view::npos) next = contents.size();
    if (!skipped->empty() && skipped->back().offset + skipped->back().count == at) {
      skipped->back().count += next - at;  // one stretch, however many markers lie in it
    } else {
      skipped->push_back({at, next - at});
    }
    at = next;
  }
}

}  // namespace kv::eventlog
