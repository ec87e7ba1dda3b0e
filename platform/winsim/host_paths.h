// Host paths as the Windows calls hand them out.
#pragma once

#include <optional>
#include <string>

namespace winsim {

// The target of a symbolic link (a /proc link included), or nullopt with
// errno set.
std::optional<std::string> readLinkTarget(const std::string& link);

// A host path in the UTF-16 form Windows calls return; bytes that are not
// UTF-8 cannot name a Windows file and show as U+FFFD.
std::u16string widePathOfHost(const std::string& path);

}  // namespace winsim
