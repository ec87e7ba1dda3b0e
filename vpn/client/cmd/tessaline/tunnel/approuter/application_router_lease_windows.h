// One application router on the current physical network, its adapter made
// the machine's IPv4 default path. A router that exists when a later step
// fails is handed back with the error, never closed here: the caller either
// proves its removal or keeps its barriers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_release_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_windows.h"

namespace tessaline {

// The bounded release of a policy whose start went wrong half way; tests
// replace it.
using partialPolicyReleaseOperation =
    std::function<releaseOutcome(const scopedTransitionPolicy&, std::chrono::nanoseconds)>;

struct applicationRouterOptions {
  std::vector<std::string> applications;
  std::string physicalInterface;
  std::vector<base::ipAddress> physicalDNS;
  int mtu = 0;
  std::vector<std::string> vpnDNS;
  std::string dnsLogPath;
  std::string protocol;
};

inline constexpr char applicationRouterAddress[] = "10.255.255.9/30";
inline constexpr char applicationRouterDNSServer[] = "10.255.255.10";

// 1280 to 1420 taken, else 1360; less 20; never below 1280.
int applicationRouterMTU(int mtu);
std::vector<std::string> applicationProcessRules(const std::vector<std::string>& applications);

base::Result<interfaceLUID> waitForInterfaceLUID(const std::string& name,
                                                 std::chrono::nanoseconds limit);

base::Error applicationRouterCleanupTransferredError(interfaceLUID luid);

struct applicationRouterLeaseOps {
  std::function<base::Error()> configureWintun;
  std::function<base::Result<applicationRouterPtr>(applicationRouterConfig)> create;
  std::function<base::Error(applicationRouter&)> start;
  std::function<base::Result<interfaceLUID>(const std::string& name, std::chrono::nanoseconds)>
      waitLUID;
  std::function<base::Error(interfaceLUID luid, const base::ipPrefix& address,
                            const std::vector<base::ipAddress>& dns, uint32_t mtu,
                            const std::vector<base::ipPrefix>& routes)>
      configure;
  std::function<base::Error(std::string_view reason, int domains)> requireFlush;
  std::function<void(std::string_view reason)> flushBestEffort;
  std::chrono::nanoseconds adapterWait = std::chrono::seconds(5);
};
applicationRouterLeaseOps defaultApplicationRouterLeaseOps();

struct applicationRouterLease {
  applicationRouterPtr router;  // set whenever the router exists, errors included
  interfaceLUID luid;
  base::Error err;
};
applicationRouterLease startApplicationRouterOnPhysicalLease(
    int socksPort, const std::string& trafficMode, const std::vector<base::ipPrefix>& bypass,
    const std::vector<std::string>& domains, const applicationRouterOptions& opts);
applicationRouterLease startApplicationRouterOnPhysicalLeaseWith(
    int socksPort, const std::string& trafficMode, const std::vector<base::ipPrefix>& bypass,
    const std::vector<std::string>& domains, const applicationRouterOptions& opts,
    const applicationRouterLeaseOps& ops);

// Without proof of the release the error always carries
// errTunnelCleanupIncomplete.
base::Error closeApplicationRouterAfterFailedSetup(interfaceLUID luid, const closablePtr& router,
                                                   const std::string& reason);
base::Error closeApplicationRouterAfterFailedSetupWith(
    interfaceLUID luid, const closablePtr& router, const std::string& reason,
    const partialPolicyReleaseOperation& release,
    const std::function<void(std::string_view)>& flush);

}  // namespace tessaline
