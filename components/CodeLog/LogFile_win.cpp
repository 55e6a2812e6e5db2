// Windows hosts: a handle opened with append-only access, so that each line is one write at the
// end. Rotation by another process is not noticed here: its lines go on into the renamed file
// until this process rotates itself.
#include "components/CodeLog/LogFile.h"
#include "framework/PrivateFile.h"
#include "platform/Win32.h"

namespace kv::codelog {
namespace {

HANDLE AsHandle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

bool LogFile::Open(const std::wstring& path) {
  Close();
  path_ = path;
  HANDLE file =
      CreatePrivateFile(path.c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return false;
  native_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool LogFile::IsOpen() const { return native_ != -1; }

bool LogFile::CurrentSize(std::uint64_t* size) const {
  LARGE_INTEGER value{};
  if (!IsOpen() || !GetFileSizeEx(AsHandle(native_), &value)) return false;
  *size = static_cast<std::uint64_t>(value.QuadPart);
  return true;
}

bool LogFile::Append(const char* bytes, size_t count) {
  DWORD written = 0;
  if (!IsOpen()) return false;
  if (!WriteFile(AsHandle(native_), bytes, static_cast<DWORD>(count), &written, nullptr) ||
      written != count) {
    Close();
    return false;
  }
  return true;
}

void LogFile::Close() {
  if (IsOpen()) CloseHandle(AsHandle(native_));
  native_ = -1;
}

bool RenameReplacing(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

}  // namespace kv::codelog
