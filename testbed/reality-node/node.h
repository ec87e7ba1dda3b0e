// The REALITY node: every connection's hello is judged before anything is
// answered; a stranger's connection goes byte for byte to the fallback, an
// authenticated one gets our TLS 1.3 server with a certificate made under
// its auth key, then VLESS (with Vision), and is relayed to its target.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "platform/proxy/vless/server.h"
#include "testbed/reality-node/authenticate.h"

namespace realitynode {

struct faults {
  // Each authenticated connection is cut once this many payload bytes
  // passed it (0: never).
  uint64_t closeAfterBytes = 0;
  // Connections are accepted, their bytes dropped, nothing answered.
  std::atomic<bool> stopAnswering = false;
};

struct nodeConfig {
  authConfig auth;
  std::vector<tessaline::proxy::vless::User> users;
  sockaddr_storage fallback{};
  // The only loopback target a client may ask for (0: none).
  uint16_t bridgePort = 0;
};

// One line to standard output per event, so a test can wait on them.
void report(const std::string& line);

// Serves one accepted connection to its end; owns fd.
void serveConnection(int fd, const nodeConfig& config, faults& f);

}  // namespace realitynode
