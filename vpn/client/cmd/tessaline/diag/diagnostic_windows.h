// The diagnostic log that every role writes: "diagnostic.log" in the
// application data folder, one redacted line per event, one rotated ".old"
// generation, and the export that support receives.
//
// Logging never fails for its caller: every error on the way to the file is
// dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace tessaline {

// Sets the process's role ("gui", "worker", "updater"; blank means "app")
// and writes the start line. Called once per process, before its first line.
void initDiagnosticLog(std::string_view role);

// The one sink: redacts, flattens and cuts the message, then appends one
// line. Safe from any thread and any process.
void writeDiagnosticMessage(std::string_view message);

template <class... A>
void diagnosticLogf(std::string_view format, const A&... args) {
  try {
    writeDiagnosticMessage(base::sprintf(format, args...));
  } catch (...) {
  }
}

namespace diagdetail {
// Each run of bytes that is not UTF-8 becomes one U+FFFD.
std::string toValidUtf8(std::string_view text);
// The rate-limit decision for key: nullopt when the line is swallowed, else
// the number of lines swallowed since the last one that passed.
std::optional<int64_t> passRateLimit(std::string_view key, std::chrono::nanoseconds interval);
// The last maxBytes bytes of a file (all of a shorter one), or why it could
// not be read.
base::Result<std::string> readFileTail(const std::string& path, int64_t maxBytes);
// The folder of the log and of the journal files.
base::Result<std::string> logFolder();
// Stored journal text made valid and redacted line by line, host names kept,
// joined with CRLF.
std::string sanitizeJournal(std::string_view data);
// The host-name step alone; with expressionOnly every match is found by the
// expression, without its shortcut for plain names.
std::string hostNameStep(std::string_view text, bool expressionOnly);
}  // namespace diagdetail

// At most one line per key and interval; the next line that passes reports
// the swallowed ones as "; suppressed_repeats=%d". A blank key or an
// interval of zero or less logs every line.
template <class... A>
void diagnosticLogRateLimited(std::string_view key, std::chrono::nanoseconds interval,
                              std::string_view format, const A&... args) {
  try {
    std::optional<int64_t> suppressed = diagdetail::passRateLimit(key, interval);
    if (!suppressed) return;
    std::string message = base::sprintf(format, args...);
    if (*suppressed == 0) {
      writeDiagnosticMessage(message);
    } else {
      writeDiagnosticMessage(base::sprintf("%s; suppressed_repeats=%d", message, *suppressed));
    }
  } catch (...) {
  }
}

// The redaction pipeline alone: the text of one line as it would be logged.
std::string diagnosticLine(std::string_view message);
inline std::string redactDiagnosticText(std::string_view text) {
  return diagnosticLine(text);
}

// The same pipeline without the host-name step, for the DNS routing journal,
// whose queried names must stay readable.
std::string dnsDiagnosticLine(std::string_view message);

// The folder's "diagnostic.log", or the folder's error.
base::Result<std::string> diagnosticLogPath();

// The most the support export holds, the DNS routing journal's part included.
inline constexpr int64_t kDiagnosticExportBytes = 524288;

// The support export: both generations re-redacted line by line, the
// previous one spliced in front when there is room, then the opt-in DNS
// routing journal; at most 512 KiB. Fails only when the folder cannot be had
// or neither generation can be read.
base::Result<std::string> readDiagnosticLog();
// The same export without the DNS routing journal, for a user who leaves the
// queried names out.
base::Result<std::string> readDiagnosticLogWithoutDNSJournal();

// The end of data within limit bytes, starting at a character and, when one
// lies in the kept range, just after its first line end.
std::string tailDiagnosticBytes(std::string_view data, int64_t limit);

// Where the log takes its time, zone, folder and profile paths from. Empty
// slots use the real sources; tests fill them.
struct diagnosticLogHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  // The local zone's offset east of UTC at a moment.
  std::function<std::chrono::seconds(std::chrono::system_clock::time_point)> zoneOffset;
  std::function<base::Result<std::string>()> folder;
  // %USERPROFILE% and the home folder, as found (untrimmed).
  std::function<std::vector<std::string>()> userProfiles;
  // The clock of the rate limit.
  std::function<std::chrono::steady_clock::time_point()> rateLimitNow;
};

// Replaces the hooks and forgets the rate-limit table.
void setDiagnosticLogHooks(diagnosticLogHooks hooks);

// The line stamp: local time with its offset, "Z" for UTC.
std::string diagnosticTimestamp(std::chrono::system_clock::time_point t,
                                std::chrono::seconds zoneOffset);

}  // namespace tessaline
