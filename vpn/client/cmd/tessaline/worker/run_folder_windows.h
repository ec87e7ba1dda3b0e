// The run folder through which the client and its elevated workers talk
// after the configuration handoff: the generation that names every file of
// one worker, the status line, the statistics lines, and their writers and
// readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tessaline {

// Status words as they begin a status line; readers trim the file and
// compare these prefixes byte for byte.
inline constexpr std::string_view workerStatusStarting = "starting: ";
inline constexpr std::string_view workerStatusUp = "up";
inline constexpr std::string_view workerStatusUpLabel = "up: ";
inline constexpr std::string_view workerStatusReconnecting = "reconnecting: ";
inline constexpr std::string_view workerStatusDegraded = "degraded: ";
inline constexpr std::string_view workerStatusStopping = "stopping: ";
inline constexpr std::string_view workerStatusDown = "down";
inline constexpr std::string_view workerStatusDownError = "down-error: ";
inline constexpr std::string_view workerStatusError = "error: ";

// The configuration pipe of a generation is this prefix and the generation.
inline constexpr std::string_view workerPipePrefix = "\\\\.\\pipe\\KorvestaneVPN-";

// File names of the previous single-worker layout, stopped and removed by the client.
inline constexpr std::string_view legacyRunMarkerName = "run";
inline constexpr std::string_view legacyStatusName = "status.txt";
inline constexpr std::string_view legacyStatsName = "stats.txt";
inline constexpr std::string_view legacyConfigName = "config.json";
inline constexpr std::string_view legacyMigrationPendingName = "legacy-worker-migration.pending";
inline constexpr std::string_view leakStateFileName = "leakstate.json";

// "run" in the application data folder, created with its parents on every call.
base::Result<std::string> runDir();

// 32 lower-case hex digits of 16 random bytes, "-", this process's id.
base::Result<std::string> newWorkerGeneration();
// True for text of the form newWorkerGeneration draws.
bool isWorkerGeneration(std::string_view generation);

std::string workerPipeName(std::string_view generation);
// Paths of a generation's files in the given run folder.
std::string runMarkerPath(std::string_view runFolder, std::string_view generation);
std::string workerStatusPath(std::string_view runFolder, std::string_view generation);
std::string workerStatsPath(std::string_view runFolder, std::string_view generation);
std::string speedRequestPath(std::string_view runFolder, std::string_view generation);
std::string speedResultPath(std::string_view runFolder, std::string_view generation);
std::string recoveryStatusPath(std::string_view runFolder, std::string_view generation);
std::string runFolderFile(std::string_view runFolder, std::string_view name);

// Replaces target through a flushed temporary file of the same folder, so a
// reader sees the old content or the new one, never a part. A failure leaves
// the target as it was and no temporary file; it is the failing step's error.
base::Error writeWorkerStatusAtomic(std::string_view target, std::string_view content);

// "rx=%d\ntx=%d\nvpn_ip=%s\n" through the same atomic replace; the caller
// decides what a failure means (the next tick writes again).
base::Error writeStats(std::string_view path, int64_t received, int64_t sent,
                       std::string_view exitIP);

struct workerStats {
  int64_t received = 0;
  int64_t sent = 0;
  // At least one received count was read.
  bool valid = false;
};

// The readers never fail and never block: an unreadable file is no data.
// The trimmed status line, empty when the file cannot be read.
std::string readWorkerStatus(std::string_view path);
workerStats readWorkerStats(std::string_view path);
// The exit address and whether one is present.
std::pair<std::string, bool> readVPNExternalIP(std::string_view path);

// Go's strconv.ParseInt(s, 10, 64): a decimal signed 64-bit number or none.
std::optional<int64_t> parseInt64(std::string_view s);

// The parsing behind the readers, for content already in hand.
workerStats parseWorkerStats(std::string_view content);
std::pair<std::string, bool> parseVPNExternalIP(std::string_view content);

}  // namespace tessaline
