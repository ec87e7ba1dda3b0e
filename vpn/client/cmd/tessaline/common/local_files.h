// Small file helpers of the client's local state.
#pragma once

#include <string>

#include "base/error.h"

namespace tessaline {

// The whole file, or the error of reading it (ENOENT kept as the cause's
// errno text, tested with isNotExist).
base::Result<std::string> readWholeFile(const std::string& path);
bool isNotExist(const base::Error& err);

// Writes data to tmpPath (created or truncated with mode), flushes it to
// disk and renames it over path, so a power loss leaves the old or the new
// file whole. A failed write leaves path untouched.
base::Error writeFileFlushedAndRename(const std::string& path, const std::string& tmpPath,
                                      const std::string& data, unsigned mode);

}  // namespace tessaline
