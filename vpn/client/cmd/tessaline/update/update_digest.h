// SHA-256 digests of update files and their comparison.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win/windows_base.h"

namespace tessaline {

// 64 lower-case hexadecimal digits of the file's whole content, or "" when
// it cannot be opened or read.
std::string fileSHA256(const std::string& path);

struct fileMeasure {
  int64_t size = 0;
  std::string sha256;  // lower-case hex
};
// Size and digest of an open file, read from its start; the position is
// left at the end.
base::Result<fileMeasure> measureOpenFile(win::HANDLE file, const std::string& path);

// Two digests of 64 characters that agree without regard to letter case;
// the time taken does not depend on where they differ.
bool digestsEqual(std::string_view a, std::string_view b);

}  // namespace tessaline
