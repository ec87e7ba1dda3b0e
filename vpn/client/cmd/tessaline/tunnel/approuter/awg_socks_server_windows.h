// The loopback SOCKS5 server over the VPN network stack: every connection
// and datagram a local client hands it is dialled through the user-space
// stack, so a VPN that lives only inside the worker is usable from outside.
// RFC 1928 without authentication, CONNECT and UDP ASSOCIATE. The port is
// open to every local user, so only sockets of this process are served.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/netstack/conn.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/tunnel/socks_diagnostics_windows.h"

namespace tessaline {

// What the server dials through: the stack's DialContext for "tcp" and "udp".
using contextNetDialer = netstack::Dialer;

struct awgSocksServerOptions {
  std::chrono::nanoseconds handshakeLimit = std::chrono::seconds(15);
  std::chrono::nanoseconds dialLimit = std::chrono::seconds(12);
  // How long Close waits before it says it is still waiting.
  std::chrono::nanoseconds shutdownNotice = std::chrono::seconds(1);
  // Where the shutdown lines go; empty: the diagnostic log.
  std::function<void(const std::string&)> log;
};

namespace socksdetail {
struct serverCore;
}

class awgSocksServer final : public closable, public awgSocksDiagnosticSource {
 public:
  explicit awgSocksServer(std::shared_ptr<socksdetail::serverCore> core);
  // Closes the server when its owner did not.
  ~awgSocksServer() override;
  awgSocksServer(const awgSocksServer&) = delete;
  awgSocksServer& operator=(const awgSocksServer&) = delete;

  int Port() const;
  // Ends every socket, abandons the dials in progress and waits for every
  // handler; the first call logs its start and end. Always nil.
  base::Error Close() override;
  awgSocksDiagnosticSnapshot DiagnosticSnapshot() override;

 private:
  std::shared_ptr<socksdetail::serverCore> core_;
};

// Listens on 127.0.0.1 at a port the system picks and starts accepting. The
// first non-empty label names the transport in log lines ("unspecified").
base::Result<std::shared_ptr<awgSocksServer>> startAWGSocksServer(
    std::shared_ptr<contextNetDialer> tnet, std::vector<std::string> transports = {},
    awgSocksServerOptions options = {});

}  // namespace tessaline
