// The ordered teardown of a tunnel handle: every component closed in one
// fixed order, then the release proof, the monitor stop and the physical
// restore. The worker reaches it only through the transition guard's
// candidate teardown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_release_windows.h"

namespace tessaline {

// The calls the teardown makes; the defaults bind the built operations.
struct tunnelTeardownOps {
  std::function<base::Result<std::string>(interfaceLUID luid)> interfaceAlias;
  std::function<base::Error(interfaceLUID luid)> deconfigureInterface;
  std::function<base::Error(const std::vector<base::ipPrefix>&, const defaultRoute&)>
      removeBypassPrefixes;
  std::function<base::Error(const base::ipAddress&, const defaultRoute&)> removeServerRoute;
  ordinaryPolicyReleaseOps release;
  physicalRestoreWork restore;
  std::function<void(std::string_view reason)> flushResolverCache;
};
tunnelTeardownOps defaultTunnelTeardownOps();
// The table in force (the defaults unless a test replaced it).
std::shared_ptr<const tunnelTeardownOps> tunnelTeardownOpsInForce();
class scopedTunnelTeardownOps {
 public:
  explicit scopedTunnelTeardownOps(tunnelTeardownOps ops);
  ~scopedTunnelTeardownOps();
  scopedTunnelTeardownOps(const scopedTunnelTeardownOps&) = delete;
  scopedTunnelTeardownOps& operator=(const scopedTunnelTeardownOps&) = delete;

 private:
  std::shared_ptr<const tunnelTeardownOps> previous_;
};

// None means everything was confirmed. May run again on the same handle:
// confirmed closes are not repeated, failed ones are, in-flight ones are
// awaited again.
base::Error tearDown(const tunnelHandlePtr& h);

}  // namespace tessaline
