// The host's interface records beside the kernel links: LUIDs, GUIDs,
// aliases, kinds and flags, metrics and name servers that Linux lacks.
#include <linux/if.h>
#include <net/if_arp.h>

#include <algorithm>

#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/net_safety.h"
#include "platform/winsim/state_store.h"

namespace winsim::net {
namespace {

// Keeps a stored record for each kernel link, plus records of interfaces that exist in host state
// only, and hands both out as a View. loadView and changeView share one path, runView: it opens
// the state document, dumps the kernel links, checks the network namespace, reconciles records
// with links, then calls back with the finished View. The document is written back after a change,
// and after a read only when the read itself altered something. The document pointer in the View
// is set only while the callback runs, so allocateLuid must be called from inside it.
constexpr const char* kDoc = "net";

// Leaves v as it is when the key is missing or null, so the caller's initial value acts as the
// default. A value of the wrong type throws, which runView turns into ERROR_INVALID_DATA while
// reconciling.
template <class T>
void get(const nlohmann::json& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) v = it->get<T>();
}

// Defaults for a link the host sees for the first time: untrusted until the
// testbed annotates it.
IfRecord defaultsFor(const Link& l) {
  IfRecord r;
  r.kernelName = l.name;
  r.ifindex = static_cast<uint32_t>(l.index);
  r.alias = l.name;
  r.guid = newGuidString();
  r.networkGuid = newGuidString();
  if (l.arphrd == ARPHRD_LOOPBACK) {
    r.type = win::IF_TYPE_SOFTWARE_LOOPBACK;
    r.alias = "Loopback Pseudo-Interface 1";
    r.description = "Software Loopback Interface 1";
    r.mediaType = win::NdisMediumLoopback;
    r.accessType = win::NET_IF_ACCESS_LOOPBACK;
    // The metrics set here must agree with automaticMetric, because new records start with both
    // automatic flags on: 75 for loopback, 5 for other non-Ethernet links, and the initial 25 of
    // IfRecord for Ethernet.
    r.metric4 = r.metric6 = 75;
    // An empty string means no network, so the loopback row later reports a zero network GUID.
    r.networkGuid.clear();
  } else if (l.arphrd == ARPHRD_ETHER) {
    r.type = win::IF_TYPE_ETHERNET_CSMACD;
    r.description = l.name + " virtual Ethernet adapter";
  } else {
    r.type = win::IF_TYPE_PROP_VIRTUAL;
    r.description = l.name + " virtual adapter";
    r.mediaType = win::NdisMediumIP;
    r.accessType = win::NET_IF_ACCESS_POINT_TO_POINT;
    r.metric4 = r.metric6 = 5;
  }
  return r;
}

// Counts separately for each interface type, starting at 1. The counter lives in the document and
// only goes up, so the LUID of a vanished link is not given to a later one once the document has
// been saved.
uint64_t allocLuid(nlohmann::json& doc, uint32_t type) {
  auto& next = doc["nextLuidIndex"];
  if (!next.is_object()) next = nlohmann::json::object();
  std::string key = std::to_string(type);
  uint32_t idx = next.value(key, 1u);
  next[key] = idx + 1;
  return makeLuid(type, idx);
}

// Brings the stored records in line with the kernel links. True when the
// records changed.
bool reconcile(nlohmann::json& doc, View& v) {
  std::vector<IfRecord> stored;
  if (doc.contains("interfaces") && doc["interfaces"].is_array())
    stored = doc["interfaces"].get<std::vector<IfRecord>>();
  bool changed = false;
  std::vector<IfRecord> out;
  for (auto& r : stored) {
    // Virtual records have no kernel link to compare with; without this test they would be dropped
    // as stale on the next read.
    if (r.isVirtual) {
      out.push_back(r);
      continue;
    }
    // Both index and name must match. A renamed link therefore loses its record, annotations
    // included, and the loop below registers it afresh with a new LUID and new GUIDs.
    auto it = std::find_if(v.links.begin(), v.links.end(), [&](const Link& l) {
      return l.index == static_cast<int>(r.ifindex) && l.name == r.kernelName;
    });
    if (it == v.links.end()) {
      changed = true;  // the link is gone, and its record with it
      continue;
    }
    out.push_back(r);
  }
  for (const Link& l : v.links) {
    bool known = std::any_of(out.begin(), out.end(), [&](const IfRecord& r) {
      return !r.isVirtual && r.ifindex == static_cast<uint32_t>(l.index) && r.kernelName == l.name;
    });
    if (known) continue;
    IfRecord r = defaultsFor(l);
    r.luid = allocLuid(doc, r.type);
    out.push_back(std::move(r));
    changed = true;
  }
  // Tables built from the View list interfaces by ascending index because of this order.
  std::sort(out.begin(), out.end(),
            [](const IfRecord& a, const IfRecord& b) { return a.ifindex < b.ifindex; });
  v.ifs = std::move(out);
  if (changed) doc["interfaces"] = v.ifs;
  return changed;
}

}  // namespace

// The keys here and in from_json must stay in step: a field written under one name and read under
// another would fall back to its default on every load.
void to_json(nlohmann::json& j, const IfRecord& r) {
  j = nlohmann::json{{"luid", r.luid},
                     {"ifindex", r.ifindex},
                     {"kernelName", r.kernelName},
                     {"virtual", r.isVirtual},
                     {"teredoLink", r.teredoLink},
                     {"guid", r.guid},
                     {"alias", r.alias},
                     {"description", r.description},
                     {"type", r.type},
                     {"tunnelType", r.tunnelType},
                     {"mediaType", r.mediaType},
                     {"physicalMedium", r.physicalMedium},
                     {"accessType", r.accessType},
                     {"hardware", r.hardware},
                     {"filter", r.filter},
                     {"endpoint", r.endpoint},
                     {"networkGuid", r.networkGuid},
                     {"metric4", r.metric4},
                     {"metric6", r.metric6},
                     {"autoMetric4", r.autoMetric4},
                     {"autoMetric6", r.autoMetric6},
                     {"mtu6", r.mtu6},
                     {"disableDefaultRoutes6", r.disableDefaultRoutes6},
                     {"ipv4Unbound", r.ipv4Unbound},
                     {"wintun", r.wintun},
                     {"wintunTunnelType", r.wintunTunnelType},
                     {"dns4", r.dns4},
                     {"dns6", r.dns6},
                     {"dhcpDns4", r.dhcpDns4},
                     {"dhcpDns6", r.dhcpDns6},
                     {"search4", r.search4},
                     {"search6", r.search6},
                     {"connected", r.connected},
                     {"virtualMtu", r.virtualMtu},
                     {"teredoNextHop", r.teredoNextHop},
                     {"teredoRouteMetric", r.teredoRouteMetric}};
}

// A stored record that lacks a field keeps the initial value from IfRecord, so documents saved
// before a field was added still load.
void from_json(const nlohmann::json& j, IfRecord& r) {
  get(j, "luid", r.luid);
  get(j, "ifindex", r.ifindex);
  get(j, "kernelName", r.kernelName);
  get(j, "virtual", r.isVirtual);
  get(j, "teredoLink", r.teredoLink);
  get(j, "guid", r.guid);
  get(j, "alias", r.alias);
  get(j, "description", r.description);
  get(j, "type", r.type);
  get(j, "tunnelType", r.tunnelType);
  get(j, "mediaType", r.mediaType);
  get(j, "physicalMedium", r.physicalMedium);
  get(j, "accessType", r.accessType);
  get(j, "hardware", r.hardware);
  get(j, "filter", r.filter);
  get(j, "endpoint", r.endpoint);
  get(j, "networkGuid", r.networkGuid);
  get(j, "metric4", r.metric4);
  get(j, "metric6", r.metric6);
  get(j, "autoMetric4", r.autoMetric4);
  get(j, "autoMetric6", r.autoMetric6);
  get(j, "mtu6", r.mtu6);
  get(j, "disableDefaultRoutes6", r.disableDefaultRoutes6);
  get(j, "ipv4Unbound", r.ipv4Unbound);
  get(j, "wintun", r.wintun);
  get(j, "wintunTunnelType", r.wintunTunnelType);
  get(j, "dns4", r.dns4);
  get(j, "dns6", r.dns6);
  get(j, "dhcpDns4", r.dhcpDns4);
  get(j, "dhcpDns6", r.dhcpDns6);
  get(j, "search4", r.search4);
  get(j, "search6", r.search6);
  get(j, "connected", r.connected);
  get(j, "virtualMtu", r.virtualMtu);
  get(j, "teredoNextHop", r.teredoNextHop);
  get(j, "teredoRouteMetric", r.teredoRouteMetric);
}

// Puts the type in the top 16 bits and the index in the 24 bits below, leaving the low 24 bits
// zero. Type 6 with index 1 gives 0x0006000001000000.
uint64_t makeLuid(uint32_t type, uint32_t index) {
  return (static_cast<uint64_t>(type & 0xFFFF) << 48) |
         (static_cast<uint64_t>(index & 0xFFFFFF) << 24);
}

// The lookups return a pointer into ifs, or null when nothing matches. It stays valid only while
// the View lives and ifs is not resized or reordered.
const IfRecord* View::byLuid(uint64_t luid) const {
  for (auto& r : ifs)
    if (r.luid == luid) return &r;
  return nullptr;
}
const IfRecord* View::byIndex(uint32_t index) const {
  for (auto& r : ifs)
    if (r.ifindex == index) return &r;
  return nullptr;
}
// Compares parsed values rather than text, so spellings that parse to the same GUID match. A
// record whose own GUID does not parse is passed over.
const IfRecord* View::byGuid(std::string_view guid) const {
  win::GUID want{};
  if (!parseGuid(guid, want)) return nullptr;
  for (auto& r : ifs) {
    win::GUID g{};
    if (parseGuid(r.guid, g) && g == want) return &r;
  }
  return nullptr;
}
// The match is exact, including case, and the first record wins if two share an alias.
const IfRecord* View::byAlias(std::u16string_view alias) const {
  for (auto& r : ifs)
    if (wide(r.alias) == alias) return &r;
  return nullptr;
}
const Link* View::link(const IfRecord& r) const {
  // A virtual record's index is host-only, so comparing it with kernel indexes could pick an
  // unrelated link.
  if (r.isVirtual) return nullptr;
  for (auto& l : links)
    if (l.index == static_cast<int>(r.ifindex)) return &l;
  return nullptr;
}

// An ordinary link must be both administratively up and running; a record whose link is not found
// counts as down.
bool isUp(const IfRecord& r, const View& v) {
  if (r.isVirtual) return r.connected;
  const Link* l = v.link(r);
  // Teredo's connection is host state; its link stays up, as taking it down
  // would flush its address with its routes.
  if (r.teredoLink) return r.connected && l && (l->flags & IFF_UP);
  return l && (l->flags & IFF_UP) && (l->flags & IFF_RUNNING);
}

// Any family other than AF_INET6 reads the IPv4 metric.
uint32_t interfaceMetric(const IfRecord& r, int family) {
  return family == AF_INET6 ? r.metric6 : r.metric4;
}

namespace {

// Ends an update without writing the document back.
const base::Error& errUnchanged() {
  static const base::Error e = base::newError("unchanged");
  return e;
}

// A state store that could not open its files for want of descriptors is
// the lack of resources; any other failure, damaged host state.
win::DWORD storeFailureCode(const base::Error& err) {
  auto code = base::winErrorCode(err);
  if (code == win::ERROR_TOO_MANY_OPEN_FILES) return win::ERROR_NO_SYSTEM_RESOURCES;
  return win::ERROR_INVALID_DATA;
}

// The callback given to updateState can only return an Error, so the Windows code travels out
// through the captured variable code. Any returned Error ends the update without saving; the last
// lines tell a refusal, an unchanged read and a store failure apart.
win::DWORD runView(const std::function<win::DWORD(View&)>& change, bool readOnly) {
  netshLinked();
  if (win::DWORD g = guard()) return g;
  win::DWORD code = 0;
  View v;
  base::Error err = updateState(kDoc, [&](nlohmann::json& doc) -> base::Error {
    if (int e = nlDumpLinks(v.links)) {
      code = errnoToWin(e);
      return base::newError("dump links");
    }
    // A host is one namespace: its records never describe another one.
    unsigned long ns = currentNetworkNamespaceInode();
    if (doc.contains("netnsInode") && doc["netnsInode"].get<unsigned long>() != ns) {
      code = win::ERROR_ACCESS_DENIED;
      return base::newError("host state belongs to another network namespace");
    }
    bool changed = false;
    // The first use ties the document to this namespace; later calls from another one are refused
    // with ERROR_ACCESS_DENIED.
    if (!doc.contains("netnsInode")) {
      doc["netnsInode"] = ns;
      changed = true;
    }
    try {
      // Or-ed: a first read must still keep the namespace it found.
      changed = reconcile(doc, v) || changed;
    } catch (const nlohmann::json::exception& ex) {
      code = win::ERROR_INVALID_DATA;
      return base::newError(ex.what());
    }
    v.doc = &doc;
    code = change(v);
    v.doc = nullptr;
    if (code) return base::newError("change refused");
    // Keeps plain reads from rewriting the document. A read that registered or dropped a link
    // still has to save, or the new GUIDs and LUIDs would differ on the next call.
    if (readOnly && !changed) return errUnchanged();
    // The callback may have edited v.ifs, which is a copy of the stored records, so it must be put
    // back into the document.
    doc["interfaces"] = v.ifs;
    return base::Error();
  });
  // With code still 0, an error other than errUnchanged came from the store itself, not from the
  // steps above.
  if (err && err != errUnchanged() && code == 0) return storeFailureCode(err);
  return code;
}

}  // namespace

uint64_t allocateLuid(View& v, uint32_t type) {
  return allocLuid(*v.doc, type);
}

win::DWORD loadView(View& view) {
  return runView(
      [&](View& v) -> win::DWORD {
        // The copy is taken while the document pointer is still set, so it is cleared at once; the
        // document does not outlive the update. Use the view only if 0 is returned, as a failed
        // save can still leave it filled.
        view = v;
        view.doc = nullptr;
        return 0;
      },
      true);
}

win::DWORD changeView(const std::function<win::DWORD(View&)>& change) {
  return runView(change, false);
}

}  // namespace winsim::net
