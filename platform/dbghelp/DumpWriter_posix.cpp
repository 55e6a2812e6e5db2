// POSIX host: writing the dump. Memory goes to the file straight from its address: for an
// unmapped page the kernel answers EFAULT instead of faulting. The raw system call keeps a
// sanitizer's pwrite wrapper from checking (and reporting) the stack's red zones.
#include "platform/dbghelp/DumpWriter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::dbghelp {
namespace {

// Lays blocks one after another into the file: Reserve moves the end mark and hands out an aligned
// offset, and the append calls fill that range through WriteRaw, which makes the pwrite calls.
// Every write names its own offset, so a caller can claim room for a header first and fill it
// last. The methods share error_; once it is set, WriteRaw writes nothing more. AppendString and
// AppendFile both stage their bytes in scratch, so their calls must not overlap, even on different
// writers.
constexpr uint64_t kMaxRva = UINT32_MAX;
constexpr size_t kPage = 4096;
const unsigned char kZeros[kPage] = {};
// Staging for strings and /proc files; one crash at a time, guarded by the caller.
unsigned char scratch[64 * 1024];

}  // namespace

// A fault reported through the pointer leaves error_ clear and returns true, so the caller must
// look at *fault. With a null pointer the same EFAULT becomes the sticky error.
bool DumpWriter::WriteRaw(const void* data, size_t size, uint64_t offset, int* fault) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (size > 0 && error_ == 0) {
    long written = syscall(SYS_pwrite64, fd_, bytes, size, static_cast<long>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EFAULT && fault != nullptr) {
      *fault = EFAULT;
      return true;
    }
    // A write of zero bytes makes no progress and would loop forever, so it is recorded as EIO.
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      return false;
    }
    bytes += written;
    offset += static_cast<uint64_t>(written);
    size -= static_cast<size_t>(written);
  }
  return error_ == 0;
}

uint32_t DumpWriter::Reserve(size_t size) {
  // Rounds up to a multiple of 8: an end of 13 gives 16, and 16 stays 16.
  uint64_t start = (end_ + 7) & ~uint64_t{7};
  if (start + size > kMaxRva) {
    error_ = EFBIG;
    // Zero is also the RVA of the very first block, so only error_ tells a failure.
    return 0;
  }
  end_ = start + size;
  return static_cast<uint32_t>(start);
}

void DumpWriter::WriteAt(uint32_t rva, const void* data, size_t size) {
  if (error_ == 0 && size > 0) WriteRaw(data, size, rva, nullptr);
}

Location DumpWriter::Append(const void* data, size_t size) {
  uint32_t rva = Reserve(size);
  WriteAt(rva, data, size);
  return {static_cast<uint32_t>(size), rva};
}

Location DumpWriter::AppendMemory(uintptr_t address, size_t size) {
  uint32_t rva = Reserve(size);
  int fault = 0;
  WriteRaw(reinterpret_cast<const void*>(address), size, rva, &fault);
  // Page by page once a fault is met, so that only the unreadable pages become zeros.
  for (size_t offset = 0; fault != 0 && offset < size && error_ == 0;) {
    uintptr_t at = address + offset;
    // The first chunk runs to the next page boundary, so no chunk straddles two pages. For address
    // 0x1F00 and size 0x300 the chunks are 0x100 and 0x200 bytes.
    size_t chunk = kPage - (at % kPage);
    if (chunk > size - offset) chunk = size - offset;
    int pageFault = 0;
    WriteRaw(reinterpret_cast<const void*>(at), chunk, rva + offset, &pageFault);
    if (pageFault != 0) WriteRaw(kZeros, chunk, rva + offset, nullptr);
    offset += chunk;
  }
  return {static_cast<uint32_t>(size), rva};
}

uint32_t DumpWriter::AppendString(const char* utf8, size_t length) {
  // Decoded into UTF-16LE; anything malformed becomes U+FFFD.
  size_t units = 0;
  // Leaves 4 bytes for the length and 2 for the terminator, so 32765 units fit. The loop needs
  // room for two units because one character may become a surrogate pair; longer text is cut.
  const size_t capacity = (sizeof(scratch) - 6) / 2;
  uint16_t* text = reinterpret_cast<uint16_t*>(scratch + 4);
  for (size_t i = 0; i < length && units + 2 <= capacity;) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    uint32_t point = 0xFFFD;
    size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (lead < 0x80) {
      point = lead;
    } else if (extra > 0 && i + extra < length) {
      // Keeps the payload bits of the lead byte. For E2 82 AC, extra is 2 and the lead gives 2;
      // the next bytes make it 0x82, then 0x20AC.
      point = lead & (0x3F >> extra);
      for (size_t k = 1; k <= extra; ++k) {
        unsigned char next = static_cast<unsigned char>(utf8[i + k]);
        if ((next & 0xC0) != 0x80) {
          point = 0xFFFD;
          // Skips only the continuation bytes that were good, so decoding resumes at the byte that
          // broke the sequence.
          extra = k - 1;
          break;
        }
        point = (point << 6) | (next & 0x3F);
      }
    }
    i += 1 + extra;
    if (point >= 0x10000) {
      point -= 0x10000;
      // U+1F600 leaves 0xF600 after the subtraction, which splits into 0xD83D and 0xDE00.
      text[units++] = static_cast<uint16_t>(0xD800 + (point >> 10));
      text[units++] = static_cast<uint16_t>(0xDC00 + (point & 0x3FF));
    } else {
      text[units++] = static_cast<uint16_t>(point);
    }
  }
  uint32_t bytes = static_cast<uint32_t>(units * 2);
  scratch[0] = static_cast<unsigned char>(bytes);
  scratch[1] = static_cast<unsigned char>(bytes >> 8);
  scratch[2] = static_cast<unsigned char>(bytes >> 16);
  scratch[3] = static_cast<unsigned char>(bytes >> 24);
  text[units] = 0;
  return Append(scratch, 4 + bytes + 2).rva;
}

Location DumpWriter::AppendFile(const char* path) {
  // Aligns the start without claiming a size, since the length is known only after the last read;
  // end_ is moved past the data at the end.
  uint32_t rva = Reserve(0);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, rva};
  uint64_t total = 0;
  for (;;) {
    ssize_t count = read(fd, scratch, sizeof(scratch));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    if (rva + total + static_cast<uint64_t>(count) > kMaxRva) break;
    WriteRaw(scratch, static_cast<size_t>(count), rva + total, nullptr);
    total += static_cast<uint64_t>(count);
  }
  close(fd);
  end_ = rva + total;
  return {static_cast<uint32_t>(total), rva};
}

}  // namespace kv::dbghelp
