// Windows hosts: append-only access, so that concurrent reports each land whole at the end.
#include "components/Utility/ResultsFile.h"
#include "framework/PrivateFile.h"
#include "platform/Win32.h"

namespace kv::utility {

AppendOutcome AppendToFile(const std::wstring& path, const char* bytes, size_t count,
                           std::uint64_t cap) {
  HANDLE file =
      CreatePrivateFile(path.c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return AppendOutcome::Failed;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    return AppendOutcome::Failed;
  }
  if (size.QuadPart > 0 && static_cast<std::uint64_t>(size.QuadPart) + count > cap) {
    CloseHandle(file);
    return AppendOutcome::Full;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes, static_cast<DWORD>(count), &written, nullptr);
  BOOL closed = CloseHandle(file);
  return ok && closed && written == count ? AppendOutcome::Written : AppendOutcome::Failed;
}

bool MoveReplacing(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

}  // namespace kv::utility
