// The worker's DNS routing journal: the engine's DNS query messages turned
// into JSON lines of "dns-routing.log", each classified with what the router
// knows of its own routing, written only while the client's marker exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/proxy/log.h"

namespace tessaline {

inline constexpr std::string_view dnsRoutingJournalName = "dns-routing.log";
inline constexpr int64_t dnsRoutingJournalLimit = 524288;

struct dnsRoutingJournalMetadata {
  std::string mode;  // "only" or "exclude"
  std::vector<std::string> domains;
  std::vector<std::string> physicalDNS;
  std::vector<std::string> vpnDNS;
  bool forceVPNDNSDefault = false;
  std::string vpnProtocol;
};

// Replaces the entry for a journal path: each router created with that path
// does. The DNS lists are trimmed, blanks and repeats dropped.
void setDNSRoutingJournalMetadata(const std::string& path, dnsRoutingJournalMetadata m);
// The entry for path; the zero record when there is none.
dnsRoutingJournalMetadata dnsRoutingJournalMetadataFor(const std::string& path);

// The name equals a list entry or ends with "." and one.
bool domainSelected(std::string_view name, const std::vector<std::string>& domains);

struct dnsRoute {
  std::string decision;  // "vpn" or "direct"
  std::string rule;
};
// The resolver's host, as the engine names the server, is compared with each
// listed server's host exactly: physical servers first, then the VPN's.
dnsRoute dnsRouteDecision(std::string_view resolver, bool selected,
                          const dnsRoutingJournalMetadata& m);

using journalClock = std::function<std::chrono::system_clock::time_point()>;

// UTC, up to nine fraction digits without trailing zeros, "Z".
std::string journalTimestamp(std::chrono::system_clock::time_point t);
// The query record of one DNS message, with its LF.
std::string dnsRouteRecord(const proxy::DnsMessage& m, const dnsRoutingJournalMetadata& meta,
                           std::chrono::system_clock::time_point now);

struct dnsRoutingJournalHandler {
  std::string path;  // cleaned, absolute, already checked
  journalClock now;  // empty: the system clock
  int64_t limit = dnsRoutingJournalLimit;
  void Handle(const proxy::LogMessage& m) const;
};

// The only journal path the elevated worker writes: "dns-routing.log" in the
// parent of its validated run folder. Anything else, an empty path included,
// is refused with a clear error.
base::Result<std::string> checkDNSRoutingJournalPath(std::string_view path,
                                                     std::string_view validatedRunFolder);

// The engine's file-log creator for this worker: checks the configured path
// and hands out the journal handler for it.
proxy::FileLogHandlerCreator dnsRoutingJournalHandlerCreator(std::string validatedRunFolder,
                                                             journalClock now = {});
// Registers it for every engine instance of the process.
void installDNSRoutingJournal(std::string validatedRunFolder);
// checkDNSRoutingJournalPath against the run folder of the installed journal;
// refused while none is installed.
base::Result<std::string> checkInstalledDNSRoutingJournalPath(std::string_view path);

// The router's session record, written whether or not the marker exists.
void writeDNSRoutingSessionRecord(const std::string& path, std::string_view mode,
                                  std::chrono::system_clock::time_point now);

// The one writer of the journal: rotates to ".old" before an append that
// would pass limit, never follows a link at either name, and drops the line
// on any failure.
void appendBoundedDNSRoutingJournal(const std::string& path, std::string_view line,
                                    int64_t limit = dnsRoutingJournalLimit);

}  // namespace tessaline
