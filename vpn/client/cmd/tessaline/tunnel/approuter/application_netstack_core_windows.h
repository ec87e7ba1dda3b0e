// What the application cores over the user-space network stack share: the
// host route to the server, the stack with its device and the loopback
// SOCKS5 server, then either that port attached to the guard's relay or the
// protected router on it with the kill switch and the leak monitor, and the
// handle it all goes into. A core puts its own transport in between; every
// step registers its undo in one list.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "platform/netstack/stack.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_server_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/protected_router_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/native_tunnel_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/setup_rollback_windows.h"

namespace tessaline {

// The shared slots of every application core, and the stack's own.
struct applicationNetstackCoreOps : applicationCoreOps {
  std::function<base::Result<std::shared_ptr<netstack::Stack>>(
      const base::ipAddress& local, const std::vector<base::ipAddress>& dns, int mtu)>
      createStack;
  std::function<base::Result<std::shared_ptr<awgSocksServer>>(
      const std::shared_ptr<netstack::Stack>& stack, const std::string& label)>
      startSocks;
  // The bounded close every component's undo goes through.
  std::function<base::Error(const std::string& name, const closeOperation& close)> closeComponent;
};
applicationNetstackCoreOps defaultApplicationNetstackCoreOps();

// label names the transport to the bind, the SOCKS server and the handle;
// component prefixes the undo names and the rollback reason.
struct netstackCoreNames {
  std::string label;
  std::string component;
  std::string logPrefix;
};

// One bring-up; the undo list and the records its rollback reads are its own.
struct netstackCore {
  const std::string& dir;
  const transitionGuardPtr& guard;  // none: the core's own router
  const trafficPolicy& policy;
  const workerConfig& cfg;
  const applicationNetstackCoreOps& ops;
  netstackCoreNames names;
  undoList undo;
  base::ipAddress server;
  defaultRoute physical;
  bool routeOwned = false;
  int stackMTU = 0;
  datagramRelayPtr bridge;
  std::shared_ptr<netstack::Stack> stack;
  std::shared_ptr<awgDevice> dev;
  std::shared_ptr<awgSocksServer> socks;
  ownProtectedRouter router{ops, dir, physical};
  guardAttachment attachment{ops, guard};

  // The guard's refusal, before any change.
  base::Error admit();
  base::Error routeToServer(std::string_view endpoint);
  // The close of a component that is up, as an undo named after the step.
  void closeOnUndo(const std::string& step, closeOperation close);
  // The stack MTU is configuredMTU when from 1280 to 1420, else 1360. The
  // error is the stack's own.
  base::Error createStack(const base::ipPrefix& prefix, int64_t configuredMTU);
  void createDevice();
  base::Error startSocks();
  base::Error protectedRouter();
  base::Error protect();
  tunnelHandlePtr handle();
};

// After the transport: the guard's attachment, or the router and its
// protection; then the handle. A failure here or in transportErr runs the
// undo list.
bringUpResult finishNetstackCore(netstackCore& core, base::Error transportErr);

}  // namespace tessaline
