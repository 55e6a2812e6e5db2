// POSIX host: finding NT_GNU_BUILD_ID and the version note in an image's PT_NOTE segments.
#include "platform/dbghelp/ElfBuildId.h"

#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kv::dbghelp {
namespace {

// Finds a build id by going from the ELF header to the program headers, then through the notes of
// each PT_NOTE segment. ReadBuildIdFrom makes this walk for either source, and Read hides whether
// the bytes come from memory or a file. ReadBuildId tries memory first and then the file. The two
// limits here size stack buffers, so headers or note bytes beyond them are not searched.
constexpr size_t kMaxProgramHeaders = 64;
constexpr size_t kMaxNoteBytes = 4096;

// Where the image's bytes come from: this process's memory (fd < 0) or its file.
struct Source {
  uintptr_t base;
  int fd;
};

// An unmapped address makes the system call fail instead of raising a signal. A partial read
// counts as a failure too, so callers never use a half-filled buffer.
bool ReadMemory(uintptr_t address, void* out, size_t size) {
  iovec local = {out, size};
  iovec remote = {reinterpret_cast<void*>(address), size};
  long count = syscall(SYS_process_vm_readv, static_cast<long>(getpid()), &local, 1, &remote, 1, 0);
  return count == static_cast<long>(size);
}

// offset is a file offset for a file, an address relative to the load bias for memory.
bool Read(const Source& source, uint64_t offset, void* out, size_t size) {
  if (source.fd < 0) return ReadMemory(source.base + offset, out, size);
  return pread(source.fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// A note by its owner's name (with the terminator) and type.
struct NoteKind {
  const char* name;
  uint32_t nameSize;
  uint32_t type;
};
constexpr NoteKind kBuildIdNote = {"GNU", 4, NT_GNU_BUILD_ID};
constexpr NoteKind kVersionNote = {"KvAgent", 8, 1};

// Copies the note's description (at most capacity bytes) and returns its length, 0 if none.
size_t NoteInNotes(const unsigned char* notes, size_t size, const NoteKind& kind, void* out,
                   size_t capacity) {
  size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= size) {
    Elf64_Nhdr header;
    memcpy(&header, notes + at, sizeof(header));
    size_t name = at + sizeof(header);
    size_t desc = name + ((header.n_namesz + 3u) & ~3u);
    size_t next = desc + ((header.n_descsz + 3u) & ~3u);
    if (next > size) break;
    if (header.n_type == kind.type && header.n_namesz == kind.nameSize &&
        memcmp(notes + name, kind.name, kind.nameSize) == 0) {
      size_t length = header.n_descsz < capacity ? header.n_descsz : capacity;
      memcpy(out, notes + desc, length);
      return length;
    }
    at = next;
  }
  return 0;
}

size_t ReadNoteFrom(const Source& source, const NoteKind& kind, void* out, size_t capacity) {
  Elf64_Ehdr elf;
  if (!Read(source, 0, &elf, sizeof(elf)) || memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 ||
      elf.e_ident[EI_CLASS] != ELFCLASS64 || elf.e_phentsize != sizeof(Elf64_Phdr)) {
    return 0;
  }
  Elf64_Phdr headers[kMaxProgramHeaders];
  size_t count = elf.e_phnum < kMaxProgramHeaders ? elf.e_phnum : kMaxProgramHeaders;
  // The program headers lie in the first segment, where file offsets and addresses agree.
  if (!Read(source, elf.e_phoff, headers, count * sizeof(Elf64_Phdr))) return 0;
  uint64_t firstLoad = 0;
  for (size_t i = 0; i < count; ++i) {
    if (headers[i].p_type == PT_LOAD) {
      firstLoad = headers[i].p_vaddr - headers[i].p_offset;
      break;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (headers[i].p_type != PT_NOTE) continue;
    unsigned char notes[kMaxNoteBytes];
    size_t size = headers[i].p_filesz < sizeof(notes) ? headers[i].p_filesz : sizeof(notes);
    uint64_t where = source.fd < 0 ? headers[i].p_vaddr - firstLoad : headers[i].p_offset;
    if (!Read(source, where, notes, size)) continue;
    size_t length = NoteInNotes(notes, size, kind, out, capacity);
    if (length > 0) return length;
  }
  return 0;
}

// From memory, else (when the kernel will not read our own memory) from the file at path.
size_t ReadNote(uintptr_t base, const char* path, const NoteKind& kind, void* out,
                size_t capacity) {
  size_t length = ReadNoteFrom(Source{base, -1}, kind, out, capacity);
  if (length > 0 || path == nullptr) return length;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  length = ReadNoteFrom(Source{base, fd}, kind, out, capacity);
  close(fd);
  return length;
}

}  // namespace

bool IsElfImage(uintptr_t base, const char* path) {
  unsigned char magic[SELFMAG];
  // Once memory can be read its answer is final; the file is opened only when that read fails.
  if (ReadMemory(base, magic, sizeof(magic))) return memcmp(magic, ELFMAG, SELFMAG) == 0;
  int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return false;
  bool elf = pread(fd, magic, sizeof(magic), 0) == SELFMAG && memcmp(magic, ELFMAG, SELFMAG) == 0;
  close(fd);
  return elf;
}

size_t ReadBuildId(uintptr_t base, const char* path, uint8_t (&id)[kMaxBuildIdBytes]) {
  return ReadNote(base, path, kBuildIdNote, id, sizeof id);
}

bool ReadVersionNote(uintptr_t base, const char* path, uint32_t (&version)[4]) {
  return ReadNote(base, path, kVersionNote, version, sizeof version) == sizeof version;
}

}  // namespace kv::dbghelp
