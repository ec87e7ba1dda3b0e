/*
 * Picks a local port and brings the Hysteria2 proxy client up on it. The port comes first because
 * both the router and the client are built for that number, then the optional router starts, then
 * the client. Each started part leaves an undo in the caller's list, so a later failure simply
 * returns the error and leaves the unwinding to the caller.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/direct_transport_windows.h"

#include "base/format.h"
#include "platform/proxy/socket.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"
#include "vpn/core/pkg/hysteria2/proxy_client.h"

namespace tessaline {
namespace {

constexpr int portTries = 32;
constexpr char transportName[] = "Hysteria2";

class hysteria2Tunnel final : public directTunnel {
 public:
  explicit hysteria2Tunnel(std::unique_ptr<hysteria2::ProxyClient> c) : c_(std::move(c)) {}
  base::Error Close() override { return c_->Close(); }
  base::Error Start() override { return c_->Start(); }
  directTunnelStats Stats() override {
    auto s = c_->Stats();
    return {s.received, s.sent, s.valid};
  }

 private:
  std::unique_ptr<hysteria2::ProxyClient> c_;
};

}  // namespace

base::Result<int> freeLoopbackTCPPort() {
  // The first socket of a worker on this road may be this one.
  if (base::Error err = startWinsock()) {
    return base::errorf("не удалось зарезервировать локальный TCP-порт: %w", err);
  }
  const auto loopback = base::ipAddress::v4(127, 0, 0, 1);
  // Port 0 lets the system choose a free TCP port, and that number is then tried for UDP. If UDP
  // is taken there, the next round asks for another port, up to portTries rounds. Any other
  // failure ends the search at once.
  for (int i = 0; i < portTries; ++i) {
    auto tcp = proxy::listenTcp({loopback, 0});
    if (!tcp) return base::errorf("не удалось зарезервировать локальный TCP-порт: %w", tcp.error());
    auto at = proxy::localEndpoint(tcp->get());
    if (!at)
      return base::errorf("не удалось зарезервировать локальный TCP-порт: %w",
                          proxy::socketError("getsockname"));
    // The TCP listener is still open here, so nobody else can take the number between the two
    // tests.
    auto udp = proxy::openUdp({loopback, at->port});
    base::Error closeErr;
    // release() gives up ownership before the explicit close, so the handle's destructor doesn't
    // close the socket a second time and the close result can be checked.
    if (win::closesocket(tcp->release()) != 0) closeErr = proxy::socketError("close");
    if (!udp) continue;
    udp->reset();
    if (closeErr) return closeErr;
    return static_cast<int>(at->port);
  }
  return base::newError("не удалось найти свободный локальный TCP/UDP-порт");
}

base::Result<std::shared_ptr<directTunnel>> newHysteria2DirectTunnel(int port,
                                                                     const workerConfig& c) {
  auto client =
      hysteria2::NewProxyClient(port, {c.HysteriaEndpoint, c.HysteriaAuth, c.HysteriaServerName,
                                       c.HysteriaCertificateSHA256, c.HysteriaSalamanderPassword});
  if (!client) return client.error();
  return std::shared_ptr<directTunnel>(std::make_shared<hysteria2Tunnel>(std::move(*client)));
}

base::Result<directTransport> bringUpDirectTransport(const workerConfig& c,
                                                     const directTransportOps& ops,
                                                     undoList& undo) {
  auto port = ops.freePort();
  if (!port) return port.error();
  // The router goes first: it must be running before anything listens on
  // the port it sends the VPN traffic to.
  if (ops.startRouter) {
    // A router that fails to start has armed nothing, so its error goes back as it is.
    auto rollback = ops.startRouter(*port);
    if (!rollback) return rollback.error();
    undo.push_back(std::move(*rollback));
  }
  auto client = ops.newClient(*port, c);
  if (!client)
    return base::errorf("не удалось подготовить %s для маршрутизации программ: %w", transportName,
                        client.error());
  std::shared_ptr<directTunnel> tunnel = *client;
  // The client's undo isn't armed yet, so a failed Start must pass the close on here. The router's
  // rollback is already in undo and stays there for the caller.
  if (base::Error e = tunnel->Start())
    return closeAfterFailedTunnelStart(e, transportName, [tunnel] { return tunnel->Close(); });
  // The captured shared_ptr keeps the client alive until this undo is run or dropped, even if the
  // returned directTransport goes first.
  undo.push_back([tunnel] {
    return closeTunnelComponent(std::string(transportName) + " transport",
                                [tunnel] { return tunnel->Close(); });
  });
  return directTransport{*port, tunnel};
}

}  // namespace tessaline
