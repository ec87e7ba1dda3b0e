// The client's side of the opt-in DNS routing journal: its path, the marker
// that tells the worker's router to write it, deletion, and its part of the
// support export. The router itself writes the journal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline {

// The folder's "dns-routing.log", or the folder's error.
base::Result<std::string> dnsRoutingLogPath();

// Deletes the journal and its ".old"; errors are ignored.
void resetDNSRoutingLog();

// On: writes the ".enabled" marker (created or truncated); off: deletes it.
// Errors are ignored.
void setDNSRoutingLogEnabled(bool on);

// Marker off, then the journal files deleted.
void removeDNSRoutingLog();

// The journal's part of the export: its last 256 KiB from a line start, each
// line redacted with the host names kept, joined with CRLF. Empty when
// logDNSRoutes is off or the journal cannot be read.
std::string readDNSRoutingLogForExport(bool logDNSRoutes);
// The same with the stored "log_dns_routes" as last handed to the log.
std::string readDNSRoutingLogForExport();

// The stored "log_dns_routes", handed over by the settings store at start and
// with every save; off until then.
void setDNSRoutingLogExported(bool on);
bool dnsRoutingLogExported();

// The export with the journal part after its marker line; the export is cut
// from its front so that the whole stays within 512 KiB. An empty journal
// part leaves the export as it is.
std::string appendDNSRoutingLog(std::string diagnosticExport, std::string_view journalPart);

// Whether an export carries the journal part (its marker line).
bool exportHoldsDNSRoutingLog(std::string_view diagnosticExport);

}  // namespace tessaline
