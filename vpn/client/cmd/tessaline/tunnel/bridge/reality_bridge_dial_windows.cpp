// The bridge client's loopback port for its SOCKS inbound, and its
// connection through that inbound to the bridge port.
#include <algorithm>
#include <thread>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_client_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/proxy_dial_windows.h"

namespace tessaline {
namespace {

using steadyClock = std::chrono::steady_clock;

constexpr int kPortTries = 32;

// Takes the socket out of its owner first, so this is the only close and its failure can be
// reported.
base::Error closeChecked(proxy::Socket s) {
  if (win::closesocket(s.release()) != 0) return proxy::socketError("close");
  return {};
}

}  // namespace

// Lets the system pick a TCP port, then binds UDP to the same number while the listener still
// holds it. Both sockets are closed before the number is returned, so nothing holds it for the
// caller.
base::Result<int> freeLoopbackPort() {
  base::Error lastUdp;
  for (int i = 0; i < kPortTries; ++i) {
    auto tcp = proxy::listenTcp({kBridgeLoopback, 0});
    // Port 0 asks for no particular number, so a failure here is no clash to retry and ends the
    // search.
    if (!tcp) return base::errorf("reality: reserving local SOCKS port: %w", tcp.error());
    auto bound = proxy::localEndpoint(tcp->get());
    if (!bound) {
      lastUdp = base::newError("listener has no local address");
      continue;
    }
    auto udp = proxy::openUdp({kBridgeLoopback, bound->port});
    if (udp)
      lastUdp = closeChecked(std::move(*udp));
    else
      lastUdp = udp.error();
    base::Error tcpClosed = closeChecked(std::move(*tcp));
    // A UDP refusal, or a failed close of the UDP socket, moves on to another port, but only after
    // the TCP listener is closed.
    if (lastUdp) continue;
    if (tcpClosed) return base::errorf("reality: releasing local SOCKS port: %w", tcpClosed);
    return int(bound->port);
  }
  return base::errorf("reality: no loopback port available for TCP and UDP: %w", lastUdp);
}

base::Result<proxy::Socket> dialBridge(int64_t bridgePort, int socksPort,
                                       const bridgeDialLimits& limits) {
  const std::string proxyAddress = base::sprintf("127.0.0.1:%d", socksPort);
  const std::string target = base::sprintf("127.0.0.1:%d", bridgePort);
  // One deadline covers the attempts and the pauses between them.
  const auto end = steadyClock::now() + limits.total;
  base::Error last = base::newError("no attempt made");
  for (int i = 0; i < limits.attempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(limits.pause);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steadyClock::now());
    if (left.count() <= 0) break;
    // The last attempt is cut to what remains: with limits.attempt at 5 s and 3 s left, the dialer
    // gets 3 s. Less than 1 ms left rounds down to 0 and has ended the loop above.
    timeoutProxyDialer forward{std::min(limits.attempt, left)};
    auto dialer = socks5Dialer(proxyAddress, forward.dialer());
    if (!dialer) return base::errorf("reality: building SOCKS5 dialer: %w", dialer.error());
    auto conn = (*dialer)(base::background(), "tcp", target);
    if (!conn) {
      last = conn.error();
      continue;
    }
    // The socket leaves conn here, so conn's end does not close it.
    proxy::Socket s(conn->sock.release());
    if (base::Error e = setNonBlocking(s.get(), false)) {
      last = e;
      continue;
    }
    // Frames go out as the device sends them, never held for an acknowledgement.
    proxy::sendAtOnce(s.get());
    return s;
  }
  return base::errorf("reality: dialing tunnel: %w", last);
}

}  // namespace tessaline
