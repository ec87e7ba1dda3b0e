// The update installer role: the downloaded executable, started by the
// client it replaces, puts itself in place of the installed executable and
// starts the client again; on any failure it restores the previous
// executable, proven by its digest, and starts that one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace tessaline {

// The file operations the installer retries, replaceable in tests.
struct updaterFileOps {
  // Moves from over to, replacing it, written through.
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  std::function<base::Error(const std::string& path)> remove;
  std::function<void(std::chrono::milliseconds)> pause;
};
updaterFileOps& updaterOps();

// The role's body; the process then ends with exit code 0. Returns 0.
int runUpdateInstaller(const std::string& installedExecutable, uint64_t waitPid,
                       const std::string& expectedSHA256);

base::Result<std::string> snapshotCanonicalExecutable(const std::string& target);
base::Error verifyUpdateSource(const std::string& path, const std::string& expected);
// Waits for the process, unless it has ended or the id now names a process
// of another program than image (a reused id).
base::Error waitForProcessExit(uint64_t pid, std::chrono::milliseconds limit,
                               const std::string& image);
base::Error replaceExecutable(const std::string& source, const std::string& target);
base::Result<std::string> restoreCanonicalExecutable(const std::string& target,
                                                     const std::string& snapshot);
base::Error verifyCanonicalCandidate(const std::string& path, const std::string& snapshot);

base::Error renameWithSharingRetry(const std::string& from, const std::string& to);
base::Error removeWithSharingRetry(const std::string& path);
base::Error replacePathWithRetry(const std::string& from, const std::string& to);
bool isTransientExecutableLock(const base::Error& err);

}  // namespace tessaline
