// Windows hosts: append-only access, so that concurrent reports each land whole at the end.
#include "components/Utility/ResultsFile.h"
#include "platform/Win32.h"

namespace kv::utility {

bool AppendToFile(const std::wstring& path, const char* bytes, size_t count) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes, static_cast<DWORD>(count), &written, nullptr);
  BOOL closed = CloseHandle(file);
  return ok && closed && written == count;
}

}  // namespace kv::utility
