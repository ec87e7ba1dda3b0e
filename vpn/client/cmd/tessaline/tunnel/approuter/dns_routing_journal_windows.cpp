/*
 * Turns the proxy engine's DNS log messages into JSON lines that say which way each query went and
 * by which rule. Installing the journal remembers the run folder and registers a creator; the
 * creator checks the configured path and returns a handler bound to it. For each message the
 * handler looks up the routing metadata stored under that path, derives the route, builds the
 * record and appends it. Metadata and run folder are process-wide, each behind its own mutex.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/dns_routing_journal_windows.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>

#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"

namespace tessaline {
namespace {

// Shared for the lookup on each DNS message, exclusive only while an entry is replaced.
std::shared_mutex metadataMu;
std::map<std::string, dnsRoutingJournalMetadata>& metadataTable() {
  // Allocated once and never freed, so a handler still logging during process exit can't reach a
  // destroyed map.
  static auto* table = new std::map<std::string, dnsRoutingJournalMetadata>();
  return *table;
}

std::vector<std::string> trimmedUnique(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string t(base::trimSpace(s));
    // Keeps the first occurrence and the input order. The comparison is case-sensitive here; case
    // is folded later, in serverHost.
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// Trimmed, one trailing dot removed, lower-cased.
std::string normalName(std::string_view s) {
  s = base::trimSpace(s);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return lowerUnicode(s);
}

// The host of a server text: without a scheme, path or port; an IPv6
// address in brackets or bare stays whole.
std::string serverHost(std::string_view text) {
  std::string s = lowerUnicode(base::trimSpace(text));
  std::string_view v = s;
  if (size_t scheme = v.find("://"); scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
  if (size_t slash = v.find('/'); slash != std::string_view::npos) v = v.substr(0, slash);
  if (!v.empty() && v.front() == '[') {
    // With "[2001:db8::1]:53" the text between the brackets is kept and the port falls away.
    // Without a closing bracket, everything after the opening one is taken.
    size_t close = v.find(']');
    return std::string(close == std::string_view::npos ? v.substr(1) : v.substr(1, close - 1));
  }
  if (std::count(v.begin(), v.end(), ':') == 1) v = v.substr(0, v.find(':'));
  return std::string(v);
}

bool listsServer(const std::vector<std::string>& servers, const std::string& host) {
  // The host argument must already have gone through serverHost, as the list entries do here;
  // otherwise a port or an upper-case letter would prevent a match.
  return std::any_of(servers.begin(), servers.end(),
                     [&](const std::string& s) { return serverHost(s) == host; });
}

std::string jsonText(std::string_view s) {
  // The replace handler swaps invalid UTF-8 for the replacement character. The default handler
  // would throw, and names and errors in DNS messages come from outside.
  std::string out =
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(out.size());
  for (char c : out) {
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else if (c == '&') {
      escaped += "\\u0026";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Whole microseconds as milliseconds in the shortest decimal form.
std::string millisFromMicros(int64_t us) {
  std::string sign = us < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value
  // doesn't fit the signed type.
  uint64_t v = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  std::string out = sign + std::to_string(v / 1000);
  if (uint64_t frac = v % 1000; frac != 0) {
    // Adding 1000 and cutting the first digit keeps leading zeros: 1050 µs leaves 50, which
    // becomes "1050", "050", then "05", so the result is "1.05". As frac isn't zero, the trimming
    // loop stops at a digit.
    std::string digits = std::to_string(frac + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

// One compact object, keys in byte order; values are JSON already.
std::string objectLine(std::map<std::string, std::string> fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ",";
    out += jsonText(key) + ":" + value;
  }
  return out + "}\n";
}

bool markerExists(const std::string& path) {
  auto w = base::toUtf16(path + ".enabled");
  // Anything with that name counts, a folder too. A failed lookup or an unconvertible path reads
  // as no marker, so nothing is logged.
  return w.ok() && win::GetFileAttributesW(w->c_str()) != win::INVALID_FILE_ATTRIBUTES;
}

}  // namespace

void setDNSRoutingJournalMetadata(const std::string& path, dnsRoutingJournalMetadata m) {
  // Cleaning happens before the lock is taken, so readers wait only for the assignment.
  m.physicalDNS = trimmedUnique(m.physicalDNS);
  m.vpnDNS = trimmedUnique(m.vpnDNS);
  m.vpnProtocol = std::string(base::trimSpace(m.vpnProtocol));
  std::unique_lock lock(metadataMu);
  metadataTable()[path] = std::move(m);
}

dnsRoutingJournalMetadata dnsRoutingJournalMetadataFor(const std::string& path) {
  std::shared_lock lock(metadataMu);
  auto it = metadataTable().find(path);
  // Returns a copy, which stays valid after the lock is released even if the entry is replaced.
  return it == metadataTable().end() ? dnsRoutingJournalMetadata{} : it->second;
}

bool domainSelected(std::string_view name, const std::vector<std::string>& domains) {
  std::string n = normalName(name);
  for (const std::string& d : domains) {
    std::string entry = normalName(d);
    if (entry.empty()) continue;
    if (n == entry) return true;
    // The dot check stops partial labels: "a.example.com" matches "example.com", "badexample.com"
    // doesn't. The size test comes first so that the index before the suffix can't underflow.
    if (n.size() > entry.size() && n.ends_with(entry) && n[n.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

dnsRoute dnsRouteDecision(std::string_view resolver, bool selected,
                          const dnsRoutingJournalMetadata& m) {
  const std::string listedRule = selected ? "selected_domain" : "mode_default";
  const std::string host = serverHost(resolver);
  // A listed resolver decides the route by itself, whatever the mode; the selection then affects
  // only the rule name. A host in both lists counts as direct.
  if (listsServer(m.physicalDNS, host)) return {"direct", listedRule};
  if (listsServer(m.vpnDNS, host)) return {"vpn", listedRule};
  // From here the resolver is in neither list and the mode decides. A selected domain goes to the
  // VPN in "only" mode and direct otherwise; the rest go the opposite way, unless
  // forceVPNDNSDefault sends them to the VPN as well.
  if (selected) return {m.mode == "only" ? "vpn" : "direct", "selected_domain_fakedns"};
  if (m.mode == "only") {
    return m.forceVPNDNSDefault ? dnsRoute{"vpn", "process_safety_default"}
                                : dnsRoute{"direct", "mode_default"};
  }
  // Also the result for the zero metadata record: its lists are empty and its mode is not "only".
  return {"vpn", "mode_default"};
}

std::string journalTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  hh_mm_ss clock(ns - day);
  // Same padding trick as in millisFromMicros: 5 ms is 5000000 ns, which becomes "1005000000",
  // then "005000000", then "005". A whole second leaves an empty string, and the dot is omitted
  // below.
  std::string frac = std::to_string(clock.subseconds().count() + 1000000000LL).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return std::string(buf) + (frac.empty() ? "" : "." + frac) + "Z";
}

std::string dnsRouteRecord(const proxy::DnsMessage& m, const dnsRoutingJournalMetadata& meta,
                           std::chrono::system_clock::time_point now) {
  std::string qname = normalName(m.domain);
  dnsRoute route = dnsRouteDecision(m.server, domainSelected(qname, meta.domains), meta);
  std::string cacheText = lowerUnicode(m.cache);
  // The engine's cache text is searched for these phrases in any letter case; text with neither,
  // an empty one included, counts as a miss.
  std::string cache = cacheText.find("cache hit") != std::string::npos         ? "hit"
                      : cacheText.find("cache optimiste") != std::string::npos ? "optimistic"
                                                                               : "miss";
  std::string tunnel = route.decision == "direct" ? "physical"
                       : meta.vpnProtocol.empty() ? "active_vpn"
                                                  : meta.vpnProtocol;
  // latency_ms goes in unquoted as a JSON number, while the other values are strings. Family,
  // query type and fallback are constants, not read from the message.
  return objectLine({
      {"cache", jsonText(cache)},
      {"decision", jsonText(route.decision)},
      {"error", jsonText(m.error)},
      {"event", jsonText("dns_route")},
      {"fallback", jsonText("cross_route_disabled")},
      {"family", jsonText("ipv4")},
      {"latency_ms", millisFromMicros(m.elapsedMicros)},
      {"mode", jsonText(meta.mode)},
      {"qname", jsonText(qname)},
      {"query_type", jsonText("A")},
      {"resolver", jsonText(m.server)},
      {"rule", jsonText(route.rule)},
      {"timestamp", jsonText(journalTimestamp(now))},
      {"tunnel", jsonText(tunnel)},
  });
}

void dnsRoutingJournalHandler::Handle(const proxy::LogMessage& m) const {
  // Checked for each message, so creating or removing the marker takes effect without a restart.
  if (!markerExists(path)) return;
  const auto* dns = std::get_if<proxy::DnsMessage>(&m);
  if (dns == nullptr) return;
  auto t = now ? now() : std::chrono::system_clock::now();
  // Metadata is looked up anew for each message, so an entry replaced by a later router applies to
  // the next record.
  appendBoundedDNSRoutingJournal(path, dnsRouteRecord(*dns, dnsRoutingJournalMetadataFor(path), t),
                                 limit);
}

void writeDNSRoutingSessionRecord(const std::string& path, std::string_view mode,
                                  std::chrono::system_clock::time_point now) {
  appendBoundedDNSRoutingJournal(
      path, objectLine({
                {"dns_log_enabled", "true"},
                {"encrypted_dns_visibility",
                 jsonText("DoH/DoT are visible only as ordinary application connections")},
                {"event", jsonText("dns_route_session")},
                {"mode", jsonText(mode)},
                {"query_strategy", jsonText("UseIPv4")},
                {"timestamp", jsonText(journalTimestamp(now))},
            }));
}

proxy::FileLogHandlerCreator dnsRoutingJournalHandlerCreator(std::string validatedRunFolder,
                                                             journalClock now) {
  return [runFolder = std::move(validatedRunFolder),
          now = std::move(now)](const std::string& path) -> base::Result<proxy::FileLogHandler> {
    auto checked = checkDNSRoutingJournalPath(path, runFolder);
    if (!checked.ok()) return checked.error();
    auto handler = std::make_shared<dnsRoutingJournalHandler>();
    // This checked path is also the metadata key. Metadata stored under another spelling of the
    // same path would not be found, and records would be classified from the zero record.
    handler->path = *checked;
    handler->now = now;
    // The lambda shares ownership of the handler, so it lives as long as the engine keeps a copy
    // of the function.
    return proxy::FileLogHandler([handler](const proxy::LogMessage& m) { handler->Handle(m); });
  };
}

namespace {
std::mutex installedMu;
std::string& installedRunFolder() {
  static auto* folder = new std::string();
  return *folder;
}
}  // namespace

void installDNSRoutingJournal(std::string validatedRunFolder) {
  {
    std::lock_guard lock(installedMu);
    // Must copy, since the same string is moved into the creator below.
    installedRunFolder() = validatedRunFolder;
  }
  proxy::setFileLogHandlerCreator(dnsRoutingJournalHandlerCreator(std::move(validatedRunFolder)));
}

base::Result<std::string> checkInstalledDNSRoutingJournalPath(std::string_view path) {
  std::string folder;
  {
    std::lock_guard lock(installedMu);
    // Copied under the lock so the path check runs without holding it.
    folder = installedRunFolder();
  }
  if (folder.empty())
    return base::newError("application router: DNS routing journal is not installed");
  return checkDNSRoutingJournalPath(path, folder);
}

}  // namespace tessaline
