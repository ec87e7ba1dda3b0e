// The atomic writer's temporary files of the worker's own status and
// statistics files that a process ended mid-write leaves in the run folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline {

// A status temporary this much younger than now may still be on its way to
// its rename (closed, not yet moved): it is left for a later sweep. Status
// files are written by more than the mutex holder (a worker or a recovery
// still waiting for the mutex, the client's speed-test request), so holding
// the mutex does not make a fresh one a dead writer's.
inline constexpr std::chrono::seconds workerTemporaryQuietAge{2};

// True for ".worker-status-<16 hex>.tmp" and ".worker-stats-<16 hex>.tmp".
bool isWorkerTemporaryName(std::string_view name);

// Removes the plain files of that name directly in runFolder: statistics
// temporaries at any age, status ones last written at least
// workerTemporaryQuietAge before nowUnixNs. Links, folders and files a writer
// still holds open are left; nothing outside the folder is touched. The
// caller holds the worker mutex: only its holder writes statistics, so one
// found then was left by a holder that is gone, however recently it wrote.
// The count removed, or the first failure joined with the others.
base::Result<int> removeStaleWorkerTemporaries(const std::string& runFolder, int64_t nowUnixNs);

// The same at the host's wall clock, its outcome logged: a leftover file is
// never a reason to stop a clean-up.
void sweepStaleWorkerTemporaries(const std::string& runFolder);

}  // namespace tessaline
