// The host's drive letters: each names a host folder, so that a Windows path
// such as "C:\Tools\fetch.exe" is a file of the host and a host file under a
// mapped folder has a Windows path. A drive nobody mapped does not exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace winsim {

// The host path of an absolute drive path ("C:\x", "c:/x", "C:"), cleaned as
// Windows cleans it so that ".." never leaves the drive. Nullopt for an
// unmapped drive or a drive-relative path ("C:x").
std::optional<std::string> hostPathOfDrivePath(std::string_view utf8);
// "C:\x" for a host path under a mapped drive (the longest mapped folder
// wins), nullopt otherwise.
std::optional<std::string> drivePathOfHost(std::string_view hostPath);

}  // namespace winsim
