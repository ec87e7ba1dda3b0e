// The state store of the simulated host: one folder, named by the
// TESSALINE_WINSIM_DIR environment variable, shared by every process of the
// host. Documents are JSON files changed atomically under one file lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace winsim {

inline constexpr const char* kHostDirEnv = "TESSALINE_WINSIM_DIR";

// The host folder, created when missing. Unset: an error.
base::Result<std::filesystem::path> hostDir();

// Reads a document ("registry", "objects", ...); a missing one is an empty object.
base::Result<nlohmann::json> readState(std::string_view document);

// Runs change on the document under the host lock and writes it back
// atomically (temporary file, fsync, rename) when change returns no error.
base::Error updateState(std::string_view document,
                        const std::function<base::Error(nlohmann::json&)>& change);

// Runs fn under the host-wide lock (for changes that span documents or files
// of their own). Re-entrant within a thread.
base::Error withHostLock(const std::function<base::Error()>& fn);

}  // namespace winsim
