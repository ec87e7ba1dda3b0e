#include "vpn/client/cmd/tessaline/settings/settings_log_dns_routes.h"

#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"

namespace tessaline {

bool loadLogDNSRoutesSetting() {
  return loadClientSettings().LogDNSRoutes;
}

bool handLogDNSRoutesSettingToLog() {
  bool on = loadLogDNSRoutesSetting();
  setDNSRoutingLogExported(on);
  return on;
}

}  // namespace tessaline
