// The Hysteria2 transport of the direct application core: a free loopback
// port, the application router in front of it when no guard runs, then the
// proxy client on that port, started.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/tunnel/setup_rollback_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

// A port of 127.0.0.1 free for TCP and UDP at the moment of the test.
base::Result<int> freeLoopbackTCPPort();

// The Hysteria2 proxy client for the port, built from the candidate's fields.
base::Result<std::shared_ptr<directTunnel>> newHysteria2DirectTunnel(int port,
                                                                     const workerConfig& c);

struct directTransportOps {
  std::function<base::Result<int>()> freePort = freeLoopbackTCPPort;
  // Without a guard: starts the protected router for the port and returns
  // its rollback. Absent with a guard.
  std::function<base::Result<undoAction>(int port)> startRouter;
  std::function<base::Result<std::shared_ptr<directTunnel>>(int port, const workerConfig& c)>
      newClient = newHysteria2DirectTunnel;
};

struct directTransport {
  int port = 0;
  std::shared_ptr<directTunnel> client;
};

// Each step that changed something arms its undo in undo, so the caller's
// rollback runs the client's close before the router's rollback and both
// before what the caller armed earlier.
base::Result<directTransport> bringUpDirectTransport(const workerConfig& c,
                                                     const directTransportOps& ops, undoList& undo);

}  // namespace tessaline
