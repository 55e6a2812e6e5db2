// POSIX host: the system information (processor from CPUID, kernel version from uname) and the
// miscellaneous information (the process id).
#include <cpuid.h>
#include <fcntl.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/dbghelp/DumpStreams.h"

namespace kv::dbghelp {
namespace {

// Fills two fixed records of the dump, each appended whole once complete. WriteSystemInfo starts
// from zeroed fields and lets ProcessorCount, Processor and KernelVersion fill them, so a source
// that fails leaves zeros, or a count of 1 for the processors. Join collects the uname texts in
// this buffer, and that string is appended before the record because the record stores its
// position.
char csdVersion[4 * sizeof(utsname)];

// "0-3,6,8-11" from /sys/devices/system/cpu/present, counted.
uint32_t ProcessorCount() {
  int fd = open("/sys/devices/system/cpu/present", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char text[256];
  ssize_t size = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (size <= 0) return 1;
  uint32_t count = 0, first = 0, value = 0;
  bool range = false;
  for (ssize_t i = 0; i <= size; ++i) {
    // A comma is supplied after the last byte, so the last number is counted even when the text
    // has no newline.
    char c = i < size ? text[i] : ',';
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint32_t>(c - '0');
    } else if (c == '-') {
      first = value;
      value = 0;
      range = true;
    } else if (c == ',' || c == '\n') {
      // A range counts both ends: "0-3,6,8-11" adds 4, 1 and 4, giving 9.
      count += range ? value - first + 1 : 1;
      value = 0;
      range = false;
      // Without this stop, the supplied comma after the newline would count one processor too
      // many.
      if (c == '\n') break;
    }
  }
  return count > 0 ? count : 1;
}

// "6.1.0-18-amd64" gives 6, 1 and 0.
void KernelVersion(const char* release, SystemInfo* info) {
  uint32_t parts[3] = {};
  int part = 0;
  for (const char* p = release; *p != '\0' && part < 3; ++p) {
    if (*p >= '0' && *p <= '9') {
      parts[part] = parts[part] * 10 + static_cast<uint32_t>(*p - '0');
    } else if (*p == '.') {
      ++part;
    } else {
      break;
    }
  }
  info->majorVersion = parts[0];
  info->minorVersion = parts[1];
  info->buildNumber = parts[2];
}

void Processor(SystemInfo* info) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return;
  // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order, not in register
  // order.
  info->vendorId[0] = ebx;
  info->vendorId[1] = edx;
  info->vendorId[2] = ecx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    info->versionInformation = eax;
    info->featureInformation = edx;
    uint32_t family = (eax >> 8) & 0xF;
    uint32_t model = (eax >> 4) & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    // The extended model bits count only for these families. An EAX of 0x000906EA gives family 6,
    // model 0x9E and stepping 0xA, so the revision becomes 0x9E0A.
    if (family == 0x6 || family >= 0xF) model += ((eax >> 16) & 0xF) << 4;
    info->processorLevel = static_cast<uint16_t>(family);
    info->processorRevision = static_cast<uint16_t>((model << 8) | (eax & 0xF));
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) info->amdExtendedFeatures = edx;
}

// Appends text at position at, with a blank before it unless it is the first, and returns the new
// length for the next call. Text that does not fit is cut; no terminator is written, so the
// returned length is what bounds the string.
size_t Join(size_t at, const char* text) {
  size_t length = strnlen(text, sizeof(csdVersion));
  if (at != 0 && at < sizeof(csdVersion) - 1) csdVersion[at++] = ' ';
  if (length > sizeof(csdVersion) - 1 - at) length = sizeof(csdVersion) - 1 - at;
  memcpy(csdVersion + at, text, length);
  return at + length;
}

}  // namespace

Location WriteSystemInfo(DumpWriter& writer) {
  SystemInfo info = {};
  info.processorArchitecture = kArchitectureAmd64;
  info.platformId = kPlatformLinux;
  uint32_t processors = ProcessorCount();
  // The field has 8 bits: 300 processors are reported as 255, where a plain cast would give 44.
  info.processorCount = static_cast<uint8_t>(processors > 255 ? 255 : processors);
  Processor(&info);
  utsname names;
  size_t length = 0;
  if (uname(&names) == 0) {
    KernelVersion(names.release, &info);
    length = Join(length, names.sysname);
    length = Join(length, names.release);
    length = Join(length, names.version);
    length = Join(length, names.machine);
  }
  info.csdVersionRva = writer.AppendString(csdVersion, length);
  return writer.Append(&info, sizeof(info));
}

Location WriteMiscInfo(DumpWriter& writer) {
  MiscInfo info = {};
  info.size = sizeof(info);
  // The flag tells readers that the process id field is valid.
  info.flags = kMiscInfoHasProcessId;
  info.processId = static_cast<uint32_t>(getpid());
  return writer.Append(&info, sizeof(info));
}

}  // namespace kv::dbghelp
