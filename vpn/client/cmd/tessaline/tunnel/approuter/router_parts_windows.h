// What a handle holds of the application roads: the router and its loopback
// proxy, the guard's lease while it is attached, and the proxy-engine
// transport of the direct core.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/closable.h"

namespace tessaline {

struct routerParts {
  closablePtr appRouter;
  closablePtr appProxy;
  int64_t healthProxyPort = 0;
  closablePtr transitionLease;
  bool scopedKillSwitchOn = false;
  bool scopedKillSwitchHolding = false;
};

struct directTunnelStats {
  int64_t received = 0;
  int64_t sent = 0;
  bool valid = false;
};

// The proxy-engine transport.
struct directTunnel {
  virtual ~directTunnel() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Start() = 0;
  virtual directTunnelStats Stats() = 0;
};

struct directParts {
  std::shared_ptr<directTunnel> tunnel;
};

}  // namespace tessaline
