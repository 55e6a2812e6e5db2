// POSIX host: reading and parsing /proc/self/maps without allocation.
#include "platform/dbghelp/ProcessMaps.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace kv::dbghelp {
namespace {

// About 10000 mappings; the agent has a few hundred.
char snapshot[1024 * 1024];

// Stops at the first character that is not a lowercase hex digit and returns its position: "1f-"
// gives 31 and points at the dash. With no digit at all the value is 0 and the position does not
// move.
const char* HexNumber(const char* p, const char* end, uint64_t* value) {
  uint64_t result = 0;
  for (; p < end; ++p) {
    char c = *p;
    unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                     : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                            : 16u;
    if (digit == 16) break;
    result = result * 16 + digit;
  }
  *value = result;
  return p;
}

const char* DecimalNumber(const char* p, const char* end, uint64_t* value) {
  uint64_t result = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    result = result * 10 + static_cast<uint64_t>(*p - '0');
  *value = result;
  return p;
}

const char* SkipBlanks(const char* p, const char* end) {
  while (p < end && *p == ' ') ++p;
  return p;
}

// Passes over one field and the blanks behind it, leaving the position at the next field or at the
// end of the line.
const char* SkipField(const char* p, const char* end) {
  while (p < end && *p != ' ') ++p;
  return SkipBlanks(p, end);
}

}  // namespace

// Every call fills the same static buffer, so a second Load changes the text under the paths of
// mappings parsed earlier.
bool ProcessMaps::Load() {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t size = 0;
  while (size < sizeof(snapshot)) {
    ssize_t count = read(fd, snapshot + size, sizeof(snapshot) - size);
    if (count < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; what was read so far is kept, and the
    // trimming below drops an unfinished last line.
    if (count <= 0) break;
    size += static_cast<size_t>(count);
  }
  close(fd);
  while (size > 0 && snapshot[size - 1] != '\n') --size;
  text_ = snapshot;
  size_ = size;
  return size > 0;
}

// A line: "start-end perms offset major:minor inode   path".
bool ProcessMaps::Next(size_t* cursor, Mapping* mapping) const {
  const char* end = text_ + size_;
  const char* p = text_ + *cursor;
  // The cursor is the byte offset of the next line. After the last line it equals size_, which
  // ends the walk here.
  if (p >= end) return false;
  const char* lineEnd = p;
  while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
  *cursor = static_cast<size_t>(lineEnd - text_) + 1;

  uint64_t value = 0;
  p = HexNumber(p, lineEnd, &value);
  mapping->start = static_cast<uintptr_t>(value);
  if (p < lineEnd && *p == '-') ++p;
  p = HexNumber(p, lineEnd, &value);
  mapping->end = static_cast<uintptr_t>(value);
  p = SkipBlanks(p, lineEnd);
  // Each permission letter has its own bounds check, so a short line gives false flags instead of
  // reading into the next line.
  mapping->readable = p < lineEnd && p[0] == 'r';
  mapping->writable = p + 1 < lineEnd && p[1] == 'w';
  mapping->executable = p + 2 < lineEnd && p[2] == 'x';
  mapping->shared = p + 3 < lineEnd && p[3] == 's';
  p = SkipField(p, lineEnd);
  p = HexNumber(p, lineEnd, &mapping->offset);
  p = SkipBlanks(p, lineEnd);
  p = SkipField(p, lineEnd);  // device
  // The inode is decimal, while the addresses and the offset are hex.
  p = DecimalNumber(p, lineEnd, &mapping->inode);
  p = SkipBlanks(p, lineEnd);
  // The path is the whole rest of the line, so blanks inside it are kept. For anonymous memory
  // nothing is left and the length is 0.
  mapping->path = p;
  mapping->pathLength = static_cast<size_t>(lineEnd - p);
  return true;
}

bool ProcessMaps::Find(uintptr_t address, Mapping* mapping) const {
  size_t cursor = 0;
  while (Next(&cursor, mapping)) {
    // The end is exclusive: with 0x1000-0x2000 and 0x2000-0x3000, address 0x2000 belongs to the
    // second.
    if (address >= mapping->start && address < mapping->end) return true;
  }
  return false;
}

}  // namespace kv::dbghelp
