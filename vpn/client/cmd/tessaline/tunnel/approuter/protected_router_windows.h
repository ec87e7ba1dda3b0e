// The application router of a transport core that runs without the scoped
// transition guard: the IPv6 and DNS barriers go up first, the router after
// them, and a rollback closes the router first and gives the physical
// network back only once the router's removal is proven.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_application_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_lease_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_release_windows.h"

namespace tessaline {

// "only_domains" stays, anything else is "exclude_domains".
std::string normalApplicationTrafficMode(const std::string& trafficMode);
applicationIPv6Policy selectApplicationIPv6Policy(const std::string& trafficMode);

struct protectedApplicationRouterRequest {
  int socksPort = 0;
  std::string trafficMode;
  std::vector<base::ipPrefix> bypass;
  std::vector<std::string> domains;
  std::vector<std::string> applications;
  defaultRoute physical;
  int mtu = 0;
  std::vector<std::string> vpnDNS;
  std::string runFolder;
  std::string dnsLogPath;
  std::string protocol;
};

// What the core keeps. With an error the records that come along describe
// barriers (and a router) still in force: the caller leaves them alone.
struct protectedApplicationRouter {
  applicationRouterPtr router;
  interfaceLUID luid;
  applicationLeakProtection barriers;
  closablePtr dnsBarrier;
  base::Error err;
};

struct protectedApplicationRouterOps {
  std::function<base::Result<std::string>(interfaceLUID luid)> interfaceName;
  std::function<std::vector<base::ipAddress>(const defaultRoute&)> physicalDNS;
  std::function<base::Result<closablePtr>(int port)> reserveDNS;
  std::function<base::Result<applicationLeakProtection>(
      const std::set<interfaceLUID>& excluded, std::string_view runFolder,
      const std::vector<base::ipAddress>& barrierServers, const applicationIPv6Policy& policy)>
      protect;
  std::function<base::Error(std::string_view runFolder, const applicationLeakProtection&)> rollback;
  std::function<applicationRouterLease(
      int port, const std::string& mode, const std::vector<base::ipPrefix>& bypass,
      const std::vector<std::string>& domains, const applicationRouterOptions& opts)>
      startRouter;
  partialPolicyReleaseOperation release;
};
protectedApplicationRouterOps defaultProtectedApplicationRouterOps();

protectedApplicationRouter startProtectedApplicationRouter(
    const protectedApplicationRouterRequest& req);
protectedApplicationRouter startProtectedApplicationRouterWith(
    const protectedApplicationRouterRequest& req, const protectedApplicationRouterOps& ops);

// The router close first; the physical restore only when it succeeded.
base::Error rollbackProtectedApplicationSetup(const std::function<base::Error()>& closeRouter,
                                              const std::function<base::Error()>& restore);

struct protectedRouterRollback {
  interfaceLUID luid;
  closablePtr router;
  std::string runFolder;
  std::vector<defaultRoute> physicalRoutesV4;
  bool killSwitchOn = false;
  bool ipv6Blocked = false;
  defaultRoute physical;
  defaultRouteV6 ipv6Route;
  std::vector<interfaceDNS> blockedDNS;
  closablePtr dnsBarrier;
  std::string reason;
};
struct protectedRouterRollbackOps {
  partialPolicyReleaseOperation release;
  std::function<void(std::string_view reason)> flush;
  physicalRestoreWork work;
};
protectedRouterRollbackOps defaultProtectedRouterRollbackOps();
base::Error closeProtectedApplicationRouterAfterFailedSetup(const protectedRouterRollback& r);
base::Error closeProtectedApplicationRouterAfterFailedSetupWith(
    const protectedRouterRollback& r, const protectedRouterRollbackOps& ops);

}  // namespace tessaline
