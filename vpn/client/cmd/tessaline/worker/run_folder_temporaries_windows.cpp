#include "vpn/client/cmd/tessaline/worker/run_folder_temporaries_windows.h"

#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_wait_clock_windows.h"

namespace tessaline {
namespace {

// The stems the worker's atomic writes give their temporaries.
constexpr std::string_view statusTemporaryStem = ".worker-status-";
constexpr std::string_view statsTemporaryStem = ".worker-stats-";
constexpr std::string_view workerTemporaryStems[] = {statusTemporaryStem, statsTemporaryStem};
constexpr size_t temporaryHexDigits = 16;

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool leftBehind(const win::WIN32_FIND_DATAW& entry, std::string_view name, int64_t nowUnixNs) {
  if (entry.dwFileAttributes &
      (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  if (name.starts_with(statsTemporaryStem)) return true;
  int64_t quiet = std::chrono::nanoseconds(workerTemporaryQuietAge).count();
  return nowUnixNs - unixNanosFromFileTime(entry.ftLastWriteTime) >= quiet;
}

// True for a file removed; false for one gone already or still held open by
// its writer, which keeps it.
base::Result<bool> removeOne(const std::string& path) {
  auto wide = base::toUtf16(path);
  if (!wide.ok()) return wide.error();
  if (win::DeleteFileW(wide->c_str())) return true;
  win::DWORD code = win::GetLastError();
  if (code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_SHARING_VIOLATION) return false;
  return base::errorf("remove %s: %w", path, base::winError(code));
}

}  // namespace

bool isWorkerTemporaryName(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  for (std::string_view stem : workerTemporaryStems) {
    if (name.size() != stem.size() + temporaryHexDigits + suffix.size()) continue;
    if (!name.starts_with(stem) || !name.ends_with(suffix)) continue;
    return lowerHex(name.substr(stem.size(), temporaryHexDigits));
  }
  return false;
}

base::Result<int> removeStaleWorkerTemporaries(const std::string& runFolder, int64_t nowUnixNs) {
  auto pattern = base::toUtf16(runFolderFile(runFolder, ".worker-*.tmp"));
  if (!pattern.ok()) return pattern.error();
  win::WIN32_FIND_DATAW entry{};
  win::HANDLE h = win::FindFirstFileW(pattern->c_str(), &entry);
  if (h == win::INVALID_HANDLE_VALUE) {
    win::DWORD code = win::GetLastError();
    if (code == win::ERROR_FILE_NOT_FOUND) return 0;
    return base::errorf("list %s: %w", runFolder, base::winError(code));
  }
  std::vector<std::string> stale;
  do {
    std::string name = base::fromUtf16(entry.cFileName);
    if (isWorkerTemporaryName(name) && leftBehind(entry, name, nowUnixNs)) stale.push_back(name);
  } while (win::FindNextFileW(h, &entry));
  win::DWORD listEnd = win::GetLastError();
  win::FindClose(h);
  std::vector<base::Error> errs;
  if (listEnd != win::ERROR_NO_MORE_FILES) {
    errs.push_back(base::errorf("list %s: %w", runFolder, base::winError(listEnd)));
  }
  int removed = 0;
  for (const auto& name : stale) {
    auto gone = removeOne(runFolderFile(runFolder, name));
    if (!gone.ok()) {
      errs.push_back(gone.error());
    } else if (*gone) {
      ++removed;
    }
  }
  if (base::Error err = base::join(errs)) return err;
  return removed;
}

void sweepStaleWorkerTemporaries(const std::string& runFolder) {
  auto removed = removeStaleWorkerTemporaries(runFolder, hostWaitClock().wallNow());
  if (!removed.ok()) {
    diagnosticLogf("stale worker temporary files not all removed; error=%v", removed.error());
  } else if (*removed > 0) {
    diagnosticLogf("stale worker temporary files removed; count=%d", *removed);
  }
}

}  // namespace tessaline
