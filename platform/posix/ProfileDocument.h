// Internal to KvPlatform: a private-profile file as UTF-8 text, read and edited line by line so
// that every line an edit does not touch stays byte for byte. Section and key names match
// without regard to case or surrounding blanks; the first section and key of a name count.
// Lines starting with ';' or '#' are comments; a UTF-8 byte-order mark at the start is kept.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/posix/PlatformMemory.h"

namespace kv::platform {

using PlatformStringList = std::vector<PlatformString, MallocAllocator<PlatformString>>;

// The text after one WritePrivateProfileString edit: a null key removes the section with all
// its lines, a null value removes the key's line, otherwise the key's value is replaced, or the
// key is added after the section's last key, or "[section]" and the key are added at the end.
// New lines end like the text's first line (CRLF when it has none).
PlatformString EditProfile(std::string_view text, std::string_view section,
                           std::optional<std::string_view> key,
                           std::optional<std::string_view> value);

// The value as GetPrivateProfileString returns it: blanks around it and one pair of enclosing
// quotes removed. Nothing when the section or the key is missing.
std::optional<PlatformString> FindProfileValue(std::string_view text, std::string_view section,
                                               std::string_view key);

PlatformStringList ListProfileSections(std::string_view text);
// The key names of the section, in file order; empty when the section is missing.
PlatformStringList ListProfileKeys(std::string_view text, std::string_view section);

}  // namespace kv::platform
