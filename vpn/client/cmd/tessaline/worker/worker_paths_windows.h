// The worker's first check of its command line: the status, run-marker and
// statistics paths and the pipe name all belong to one generation of the run
// folder, and the marker is a plain entry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline {

// The run folder as an absolute path.
base::Result<std::string> validateWorkerPaths(std::string_view pipeName,
                                              std::string_view statusPath,
                                              std::string_view runMarkerPath,
                                              std::string_view statsPath);

}  // namespace tessaline
