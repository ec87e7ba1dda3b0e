// TCP connections for the health probes: plain ones bounded in time, and
// ones through a loopback SOCKS5 proxy (CONNECT, no authentication).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"

namespace tessaline {

// A connected TCP socket, the point after which no read or write on it may
// wait any longer, and the context of its dial, whose end ends every wait.
struct dialedConn {
  socketHandle sock;
  std::chrono::steady_clock::time_point deadline;
  base::ContextPtr ctx;
};

// Dial (network, address) under ctx: "tcp", "tcp4" or "tcp6" and "host:port"
// with an address literal as host (the SOCKS5 dialler also takes a name,
// which the proxy resolves). The end of ctx ends the dial promptly with its
// error.
using proxyDialer = std::function<base::Result<dialedConn>(
    const base::ContextPtr& ctx, const std::string& network, const std::string& address)>;

struct timeoutProxyDialer {
  std::chrono::nanoseconds timeout;
  // The timeout bounds the connect; the connection's deadline is then now +
  // timeout.
  base::Result<dialedConn> Dial(const base::ContextPtr& ctx, const std::string& network,
                                const std::string& address) const;
  proxyDialer dialer() const;
};

// A SOCKS5 client for the proxy at proxyAddress ("127.0.0.1:port") over
// forward, which dials the proxy; the negotiation falls under the forward
// connection's deadline, which the returned connection keeps.
base::Result<proxyDialer> socks5Dialer(const std::string& proxyAddress, proxyDialer forward);

// Waits bounded by the deadline and the dial's context: the whole buffer
// out, or exactly n bytes in.
base::Error sendAllBefore(const dialedConn& c, std::string_view data);
base::Result<std::string> recvExactBefore(const dialedConn& c, size_t n);

}  // namespace tessaline
