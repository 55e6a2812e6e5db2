// Comparing a process's image name with a wanted one, as Windows compares file names.
#include "components/Utility/ImageName.h"

#include "platform/Win32.h"

namespace kv::utility {

std::wstring_view FileNamePart(std::wstring_view path) {
  size_t nameStart = path.size();
  while (nameStart > 0 && !kvIsPathSeparator(path[nameStart - 1])) --nameStart;
  return path.substr(nameStart);
}

bool ImageNameMatches(std::wstring_view candidate, std::wstring_view imageName) {
  std::wstring_view name = FileNamePart(candidate);
  return !name.empty() && name.size() == imageName.size() &&
         _wcsnicmp(name.data(), imageName.data(), name.size()) == 0;
}

}  // namespace kv::utility
