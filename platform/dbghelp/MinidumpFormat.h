// The MDMP file records as readers lay them out: little-endian, 4-byte packed, 32-bit file
// offsets (RVAs). Sizes are pinned below because readers step through arrays by them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kv::dbghelp {

// Gives the shape of the dump on disk. Header leads to an array of DirectoryEntry, and each entry
// names a stream's type and where its bytes lie. Streams refer to further blocks, such as stacks,
// contexts and names, by a Location or a bare RVA, which counts from the start of the file. The
// records are written as raw bytes, so the order and width of their fields are the file format
// itself.
constexpr uint32_t kSignature = 0x504D444Du;  // "MDMP"
constexpr uint32_t kVersion = 0xA793u;

// Readers find a stream by these values, so they must not be renumbered.
enum StreamType : uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kMiscInfoStream = 15,
  kMemoryInfoListStream = 16,
  // Linux streams that readers use, holding the raw contents of the /proc file.
  kLinuxCpuInfoStream = 0x47670003u,
  kLinuxProcStatusStream = 0x47670004u,
  kLinuxCmdLineStream = 0x47670006u,
  kLinuxAuxvStream = 0x47670008u,
  kLinuxMapsStream = 0x47670009u,
};

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201u;
constexpr uint32_t kMiscInfoHasProcessId = 0x1u;
constexpr uint32_t kCodeViewElfSignature = 0x4270454Cu;  // "BpEL", then the GNU build id
// VS_FIXEDFILEINFO, the first 13 words of a module record's version information.
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
constexpr uint32_t kFixedFileInfoStructVersion = 0x00010000u;

#pragma pack(push, 4)

// The size comes first; code that builds a Location as {size, rva} depends on this order.
struct Location {
  uint32_t size;
  uint32_t rva;
};

struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t streamCount;
  uint32_t directoryRva;
  // Left at zero by the dump writer.
  uint32_t checksum;
  uint32_t timeStamp;
  uint64_t flags;
};

struct DirectoryEntry {
  uint32_t type;
  Location location;
};

struct MemoryDescriptor {
  // An address in the dumped process, while memory says where the copy of those bytes lies in the
  // file.
  uint64_t start;
  Location memory;
};

struct ThreadRecord {
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  Location context;
};

struct ModuleRecord {
  uint64_t base;
  uint32_t size;
  uint32_t checksum;
  uint32_t timeStamp;
  uint32_t nameRva;
  uint32_t versionInfo[13];
  Location codeView;
  Location misc;
  // Falls at offset 92, which is not a multiple of 8. Without the 4-byte packing it would move to
  // 96 and the record would grow from 108 to 112 bytes.
  uint64_t reserved0;
  uint64_t reserved1;
};

struct ExceptionRecord {
  uint32_t code;
  uint32_t flags;
  uint64_t record;
  uint64_t address;
  uint32_t parameterCount;
  uint32_t unusedAlignment;
  // Has room for EXCEPTION_MAXIMUM_PARAMETERS values; parameterCount tells how many are filled.
  uint64_t parameters[15];
};

struct ExceptionStreamRecord {
  uint32_t threadId;
  // Written out as a field because the packing adds no padding here; it puts exception at offset
  // 8.
  uint32_t alignment;
  ExceptionRecord exception;
  Location context;
};

struct SystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  uint16_t processorRevision;
  uint8_t processorCount;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  // The RVA of an MDString, not the text itself.
  uint32_t csdVersionRva;
  uint16_t suiteMask;
  uint16_t reserved;
  uint32_t vendorId[3];
  uint32_t versionInformation;
  uint32_t featureInformation;
  uint32_t amdExtendedFeatures;
};

struct MiscInfo {
  uint32_t size;
  // Tells readers which fields hold real values: with only kMiscInfoHasProcessId set, the three
  // times are to be ignored.
  uint32_t flags;
  uint32_t processId;
  uint32_t processCreateTime;
  uint32_t processUserTime;
  uint32_t processKernelTime;
};

struct MemoryInfoListHeader {
  // Readers step by the sizes stored in the file: entry i starts at headerSize + i * entrySize, so
  // entry 2 is at 16 + 2 * 48 = 112.
  uint32_t headerSize;
  uint32_t entrySize;
  uint64_t entryCount;
};

struct MemoryInfo {
  uint64_t base;
  uint64_t allocationBase;
  uint32_t allocationProtect;
  // Keeps regionSize at offset 24, where readers look for it, as the packing would not.
  uint32_t alignment1;
  uint64_t regionSize;
  uint32_t state;
  uint32_t protect;
  uint32_t type;
  uint32_t alignment2;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(DirectoryEntry) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(ThreadRecord) == 48);
static_assert(sizeof(ModuleRecord) == 108);
// 8 bytes of base, 16 of the four 32-bit fields and 52 of versionInfo make 76.
static_assert(offsetof(ModuleRecord, codeView) == 76);
static_assert(sizeof(ExceptionStreamRecord) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(MemoryInfoListHeader) == 16);
static_assert(sizeof(MemoryInfo) == 48);

}  // namespace kv::dbghelp
