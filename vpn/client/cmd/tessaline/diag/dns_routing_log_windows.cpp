/*
 * Locates the journal, switches its marker file, deletes its files and joins its tail to the
 * support export. Each file operation starts from the log folder, so a folder error makes it do
 * nothing or yield an empty string. One process-wide flag decides whether the read without
 * arguments yields text, and an empty result passes through appendDNSRoutingLog as nothing to add.
 */
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"

#include <atomic>
#include <filesystem>

#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {
namespace {

constexpr int64_t kJournalExportBytes = 262144;
constexpr std::string_view kJournalMarker =
    "--- opt-in DNS routing journal (queried names preserved) ---";

// A function-local static is built on first use, so it is ready even for a caller that runs during
// static initialisation.
std::atomic<bool>& exported() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

base::Result<std::string> dnsRoutingLogPath() {
  auto dir = diagdetail::logFolder();
  if (!dir.ok()) return dir.error();
  return (std::filesystem::path(*dir) / "dns-routing.log").string();
}

void resetDNSRoutingLog() {
  auto path = dnsRoutingLogPath();
  if (!path.ok()) return;
  (void)deleteFile(*path);
  (void)deleteFile(*path + ".old");
}

void setDNSRoutingLogEnabled(bool on) {
  auto path = dnsRoutingLogPath();
  if (!path.ok()) return;
  std::string marker = *path + ".enabled";
  if (!on) {
    (void)deleteFile(marker);
    return;
  }
  (void)writeFileAtomic(marker, "enabled\n");
}

void removeDNSRoutingLog() {
  // The marker goes first: while it stands, the router is still told to write and could recreate
  // the files just deleted.
  setDNSRoutingLogEnabled(false);
  resetDNSRoutingLog();
}

std::string readDNSRoutingLogForExport(bool logDNSRoutes) {
  if (!logDNSRoutes) return std::string();
  auto path = dnsRoutingLogPath();
  if (!path.ok()) return std::string();
  // One byte more than the kept tail, so the tail can still start after a
  // line end exactly as it would in the whole file.
  auto data = diagdetail::readFileTail(*path, kJournalExportBytes + 1);
  if (!data.ok()) return std::string();
  return diagdetail::sanitizeJournal(tailDiagnosticBytes(*data, kJournalExportBytes));
}

std::string readDNSRoutingLogForExport() {
  return readDNSRoutingLogForExport(dnsRoutingLogExported());
}

void setDNSRoutingLogExported(bool on) {
  exported().store(on);
}

bool dnsRoutingLogExported() {
  return exported().load();
}

std::string appendDNSRoutingLog(std::string diagnosticExport, std::string_view journalPart) {
  if (journalPart.empty()) return diagnosticExport;
  // The marker takes 60 bytes and its two CRLF pairs 4, so 524224 bytes remain for both texts. The
  // journal is served first: one of 262144 bytes leaves 262080 for the diagnostic part.
  const int64_t limit = kDiagnosticExportBytes - 64;  // the marker line and its line ends
  std::string journal(journalPart);
  if (static_cast<int64_t>(journal.size()) > limit) journal = tailDiagnosticBytes(journal, limit);
  int64_t room = limit - static_cast<int64_t>(journal.size());
  if (static_cast<int64_t>(diagnosticExport.size()) > room) {
    diagnosticExport = tailDiagnosticBytes(diagnosticExport, room);
  }
  std::string out;
  out.reserve(diagnosticExport.size() + kJournalMarker.size() + 4 + journal.size());
  out.append(diagnosticExport).append("\r\n").append(kJournalMarker).append("\r\n").append(journal);
  return out;
}

bool exportHoldsDNSRoutingLog(std::string_view diagnosticExport) {
  // Matches the line ends too, so the marker's words quoted inside a log line do not count.
  std::string line = "\r\n" + std::string(kJournalMarker) + "\r\n";
  return diagnosticExport.find(line) != std::string_view::npos;
}

}  // namespace tessaline
