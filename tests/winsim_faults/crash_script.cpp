// A small scripted sequence of host mutations, one crash point each, run in
// the client namespace by the crash tests:
//   crash_script run <run folder> <luid> <guid> [steps]   the first steps (all by default)
//   crash_script undo <run folder> <luid> <guid> <metric> <auto>
// undo is the recovery of a fresh process: it puts back what any prefix of
// run left, whatever was done.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/fileapi.h"
#include "platform/win/iphlpapi.h"
#include "platform/winsim/net_internal.h"

namespace {

using namespace win;

std::u16string widen(const std::string& s) {
  return std::u16string(s.begin(), s.end());  // the paths here are ASCII
}

SOCKADDR_INET sockaddr(const char* text) {
  SOCKADDR_INET sa{};
  winsim::net::toSockaddr(*winsim::net::IpAddr::parse(text), sa);
  return sa;
}

MIB_IPFORWARD_ROW2 route(uint64_t luid) {
  MIB_IPFORWARD_ROW2 row;
  InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = luid;
  row.DestinationPrefix.Prefix = sockaddr("10.77.0.0");
  row.DestinationPrefix.PrefixLength = 16;
  row.NextHop = sockaddr("0.0.0.0");
  row.Metric = 5;
  return row;
}

MIB_UNICASTIPADDRESS_ROW address(uint64_t luid) {
  MIB_UNICASTIPADDRESS_ROW row;
  InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid.Value = luid;
  row.Address = sockaddr("10.77.1.2");
  row.OnLinkPrefixLength = 24;
  return row;
}

DWORD setDns(const std::string& guid, const char* servers) {
  GUID g{};
  winsim::net::parseGuid(guid, g);
  std::u16string w = widen(servers);
  DNS_INTERFACE_SETTINGS s{};
  s.Version = DNS_INTERFACE_SETTINGS_VERSION1;
  s.Flags = DNS_SETTING_NAMESERVER;
  s.NameServer = w.data();
  return SetInterfaceDnsSettings(g, &s);
}

DWORD setMetric(uint64_t luid, ULONG metric, bool automatic) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET;
  row.InterfaceLuid.Value = luid;
  if (DWORD e = GetIpInterfaceEntry(&row)) return e;
  row.Metric = metric;
  row.UseAutomaticMetric = automatic;
  row.SitePrefixLength = 0;
  return SetIpInterfaceEntry(&row);
}

bool check(const char* step, bool ok) {
  if (!ok) std::fprintf(stderr, "crash_script: %s failed (%u)\n", step, GetLastError());
  return ok;
}

int run(const std::string& folder, uint64_t luid, const std::string& guid, int steps) {
  std::u16string tmp = widen(folder + "/state.tmp"), final = widen(folder + "/state.json");
  HANDLE file = INVALID_HANDLE_VALUE;
  auto r = route(luid);
  auto a = address(luid);
  std::vector<std::pair<const char*, std::function<bool()>>> script{
      {"create route", [&] { return CreateIpForwardEntry2(&r) == 0; }},
      {"set DNS", [&] { return setDns(guid, "10.77.0.53") == 0; }},
      {"create file",
       [&] {
         file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
         return file != INVALID_HANDLE_VALUE;
       }},
      {"flush file", [&] { return FlushFileBuffers(file) && CloseHandle(file); }},
      {"move file",
       [&] {
         return MoveFileExW(tmp.c_str(), final.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
       }},
      {"create address", [&] { return CreateUnicastIpAddressEntry(&a) == 0; }},
      {"set metric", [&] { return setMetric(luid, 40, false) == 0; }},
      {"delete route", [&] { return DeleteIpForwardEntry2(&r) == 0; }},
      {"delete file", [&] { return DeleteFileW(final.c_str()) != FALSE; }},
  };
  for (int i = 0; i < steps && i < static_cast<int>(script.size()); ++i)
    if (!check(script[i].first, script[i].second())) return 1;
  return 0;
}

int undo(const std::string& folder, uint64_t luid, const std::string& guid, ULONG metric,
         bool automatic) {
  auto r = route(luid);
  auto a = address(luid);
  DeleteIpForwardEntry2(&r);  // each may be absent
  DeleteUnicastIpAddressEntry(&a);
  DeleteFileW(widen(folder + "/state.tmp").c_str());
  DeleteFileW(widen(folder + "/state.json").c_str());
  bool ok = check("reset DNS", setDns(guid, "") == 0);
  return ok && check("reset metric", setMetric(luid, metric, automatic) == 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "run")
    return run(args[1], std::strtoull(args[2].c_str(), nullptr, 0), args[3],
               args.size() > 4 ? std::atoi(args[4].c_str()) : 1000);
  if (args.size() == 6 && args[0] == "undo")
    return undo(args[1], std::strtoull(args[2].c_str(), nullptr, 0), args[3],
                static_cast<ULONG>(std::atoi(args[4].c_str())), args[5] == "1");
  std::fprintf(stderr, "usage: crash_script run|undo <folder> <luid> <guid> ...\n");
  return 2;
}
