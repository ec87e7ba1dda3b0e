#include "vpn/client/cmd/tessaline/settings_log_dns_routes.h"

#include "vpn/client/cmd/tessaline/settings.h"

namespace tessaline {

bool loadLogDNSRoutesSetting() {
  return loadClientSettings().LogDNSRoutes;
}

}  // namespace tessaline
