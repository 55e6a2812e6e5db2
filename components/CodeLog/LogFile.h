// The open log file: append-only, so that every line is one write at the end of the file even
// when several processes share it. Nothing here blocks on a full or unwritable directory; a call
// that cannot do its job returns false and leaves the file closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::codelog {

class LogFile {
 public:
  LogFile() = default;
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens path for appending, creating it when missing (the directory must exist) readable by its
  // owner only. A link, directory, FIFO or device under the name is refused (false), its target
  // untouched.
  bool Open(const std::wstring& path);
  bool IsOpen() const;
  // The open file's size; false when it is not open or the name no longer leads to it (another
  // process rotated or removed it). A look at the name (stat) on POSIX, none on Windows.
  bool CurrentSize(std::uint64_t* size) const;
  // The whole buffer at the end of the file, or nothing of it: a write cut short for lack of room
  // is cut off again (POSIX), so the file still ends where it did. Closes the file when it fails.
  bool Append(const char* bytes, size_t count);
  void Close();

 private:
#if !defined(_WIN32)
  void CutOff(size_t count);
#endif
#if defined(_WIN32)
  using NativePath = std::wstring;
#else
  using NativePath = std::string;  // UTF-8
#endif
  std::intptr_t native_ = -1;  // a file descriptor, or a HANDLE on Windows
  NativePath path_;
  std::uint64_t device_ = 0, inode_ = 0;  // POSIX: the file the descriptor is, taken at Open
};

// Renames from to to, replacing to. False when from does not exist or cannot be moved.
bool RenameReplacing(const std::wstring& from, const std::wstring& to);

}  // namespace kv::codelog
