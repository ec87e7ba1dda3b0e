// Another program of the simulated host changing IP interface settings, as a
// user's tool would: "metric <luid> <value>" sets the IPv4 interface metric,
// "teredo-open <luid>" clears the Teredo interface's DisableDefaultRoutes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win/iphlpapi.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s metric <luid> <value> | teredo-open <luid>\n", argv[0]);
    return 2;
  }
  const std::string verb = argv[1];
  win::MIB_IPINTERFACE_ROW row;
  win::InitializeIpInterfaceEntry(&row);
  row.InterfaceLuid.Value = std::strtoull(argv[2], nullptr, 10);
  row.Family = verb == "metric" ? win::AF_INET_WINDOWS : win::AF_INET6_WINDOWS;
  if (win::DWORD rc = win::GetIpInterfaceEntry(&row)) {
    std::fprintf(stderr, "GetIpInterfaceEntry: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  if (verb == "metric" && argc == 4) {
    row.UseAutomaticMetric = win::FALSE;
    row.Metric = static_cast<win::ULONG>(std::strtoul(argv[3], nullptr, 10));
  } else if (verb == "teredo-open") {
    row.DisableDefaultRoutes = win::FALSE;
  } else {
    std::fprintf(stderr, "unknown change %s\n", verb.c_str());
    return 2;
  }
  if (win::DWORD rc = win::SetIpInterfaceEntry(&row)) {
    std::fprintf(stderr, "SetIpInterfaceEntry: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  return 0;
}
