// Per-interface DNS settings and the resolver cache flush.
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/windns.h"
#include "platform/winsim/crash_points.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/net_registry.h"
#include "platform/winsim/state_store.h"

namespace winsim::net {
namespace {

using win::DWORD;

std::string narrow(const win::WCHAR* s) {
  if (!s) return "";
  std::u16string w;
  while (*s) w.push_back(*s++);
  return base::fromUtf16(w);
}

win::PWSTR dupWide(const std::string& s) {
  std::u16string w = wide(s);
  auto* p = static_cast<win::PWSTR>(std::calloc(w.size() + 1, sizeof(win::WCHAR)));
  if (p) std::memcpy(p, w.data(), w.size() * sizeof(win::WCHAR));
  return p;
}

// The record's settings of one family.
void copyDns(const IfRecord& from, IfRecord& to, int family) {
  if (family == AF_INET6) {
    to.dns6 = from.dns6;
    to.search6 = from.search6;
  } else {
    to.dns4 = from.dns4;
    to.search4 = from.search4;
  }
}

// The host record and the registry values change together or not at all,
// under the host lock so no reader sees one without the other. Fault points
// "SetInterfaceDnsSettings.record" (the record's change) and
// "SetInterfaceDnsSettings.registry" (before each registry value) fail one
// side after the other has moved.
DWORD applyDnsSettings(const std::string& guid, int family, const std::vector<std::string>* servers,
                       const std::string* search) {
  IfRecord before, after;
  DWORD code = changeView([&](View& v) -> DWORD {
    const IfRecord* found = v.byGuid(guid);
    if (!found) return win::ERROR_FILE_NOT_FOUND;
    IfRecord& rec = const_cast<IfRecord&>(*found);
    before = rec;
    if (servers) (family == AF_INET6 ? rec.dns6 : rec.dns4) = *servers;
    if (search) (family == AF_INET6 ? rec.search6 : rec.search4) = *search;
    after = rec;
    return faultHit("SetInterfaceDnsSettings.record");
  });
  if (code) return code;
  auto saved = registry::saveNameServers(before);
  base::Error written =
      saved ? registry::writeNameServers(after, "SetInterfaceDnsSettings.registry") : saved.error();
  if (!written) return win::ERROR_SUCCESS;
  if (saved) registry::restoreNameServers(*saved);
  changeView([&](View& v) -> DWORD {
    const IfRecord* found = v.byGuid(guid);
    if (found) copyDns(before, const_cast<IfRecord&>(*found), family);
    return 0;
  });
  return base::winErrorCode(written).value_or(win::ERROR_INVALID_DATA);
}

}  // namespace

// Name servers of a list text: separated by commas or blanks, each an
// address of the family.
bool parseServerList(const std::string& text, int family, std::vector<std::string>& out) {
  out.clear();
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur.empty()) return true;
    auto a = IpAddr::parse(cur);
    if (!a || a->family != family) return false;
    out.push_back(a->str());
    cur.clear();
    return true;
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == ';' || c == '\t') {
      if (!flush()) return false;
    } else {
      cur.push_back(c);
    }
  }
  return flush();
}

}  // namespace winsim::net

namespace win {

using namespace winsim::net;

DWORD SetInterfaceDnsSettings(GUID Interface, const DNS_INTERFACE_SETTINGS* Settings) {
  if (!Settings || Settings->Version != DNS_INTERFACE_SETTINGS_VERSION1)
    return ERROR_INVALID_PARAMETER;
  winsim::crashpoint::Scope crash("SetInterfaceDnsSettings",
                                  winsim::crashpoint::dnsSummary(Interface, Settings));
  if (DWORD f = faultHit("SetInterfaceDnsSettings")) return f;
  int family = (Settings->Flags & DNS_SETTING_IPV6) ? AF_INET6 : AF_INET;
  std::vector<std::string> servers;
  bool setServers = (Settings->Flags & DNS_SETTING_NAMESERVER) != 0;
  if (setServers && !parseServerList(narrow(Settings->NameServer), family, servers))
    return ERROR_INVALID_PARAMETER;
  bool setSearch = (Settings->Flags & DNS_SETTING_SEARCHLIST) != 0;
  std::string search = narrow(Settings->SearchList);
  DWORD code = 0;
  base::Error locked = winsim::withHostLock([&]() -> base::Error {
    code = applyDnsSettings(guidString(Interface), family, setServers ? &servers : nullptr,
                            setSearch ? &search : nullptr);
    return base::Error();
  });
  if (locked) return ERROR_INVALID_DATA;
  return code;
}

DWORD GetInterfaceDnsSettings(GUID Interface, DNS_INTERFACE_SETTINGS* Settings) {
  if (!Settings || Settings->Version != DNS_INTERFACE_SETTINGS_VERSION1)
    return ERROR_INVALID_PARAMETER;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = v.byGuid(guidString(Interface));
  if (!rec) return ERROR_FILE_NOT_FOUND;
  bool v6 = (Settings->Flags & DNS_SETTING_IPV6) != 0;
  ULONG64 flags = Settings->Flags;
  std::memset(Settings, 0, sizeof *Settings);
  Settings->Version = DNS_INTERFACE_SETTINGS_VERSION1;
  Settings->Flags = flags | DNS_SETTING_NAMESERVER | DNS_SETTING_SEARCHLIST;
  auto fromRegistry = registry::readNameServers(*rec, v6 ? AF_INET6 : AF_INET);
  Settings->NameServer =
      dupWide(base::joinStrings(fromRegistry ? *fromRegistry : (v6 ? rec->dns6 : rec->dns4), ","));
  Settings->SearchList = dupWide(v6 ? rec->search6 : rec->search4);
  return ERROR_SUCCESS;
}

void FreeInterfaceDnsSettings(DNS_INTERFACE_SETTINGS* Settings) {
  if (!Settings) return;
  std::free(Settings->Domain);
  std::free(Settings->NameServer);
  std::free(Settings->SearchList);
  std::free(Settings->ProfileNameServer);
  Settings->Domain = Settings->NameServer = Settings->SearchList = Settings->ProfileNameServer =
      nullptr;
}

BOOL DnsFlushResolverCache() {
  if (DWORD g = guard()) {
    SetLastError(g);
    return FALSE;
  }
  if (DWORD f = faultHit("DnsFlushResolverCache")) {
    SetLastError(f);
    return FALSE;
  }
  base::Error err = winsim::updateState("net", [](nlohmann::json& doc) -> base::Error {
    doc["dnsFlushes"] = doc.value("dnsFlushes", 0) + 1;
    return base::Error();
  });
  if (err) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
