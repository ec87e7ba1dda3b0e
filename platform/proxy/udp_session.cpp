/*
 * Sends and receives whole datagrams over one connected UDP socket. connectUdp opens and connects
 * the socket, then hands it to the session, which owns it from then on. A result of 0 from recv is
 * a valid empty datagram, not the end of the session.
 */
#include "platform/proxy/udp_session.h"

namespace tessaline::proxy {

base::Error UdpSession::send(std::span<const uint8_t> payload) {
  if (win::send(s_.get(), reinterpret_cast<const char*>(payload.data()),
                static_cast<win::INT>(payload.size()), 0) < 0)
    return socketError("send");
  return {};
}

base::Result<size_t> UdpSession::recv(std::span<uint8_t> buf) {
  for (;;) {
    win::INT n = win::recv(s_.get(), reinterpret_cast<char*>(buf.data()),
                           static_cast<win::INT>(buf.size()), 0);
    if (n > 0) return static_cast<size_t>(n);
    // An empty datagram reads as 0 bytes too; a shut-down socket reports
    // itself by failing the next call.
    if (n == 0) {
      // The zero timeout makes this a plain check of the socket's state, so an empty datagram is
      // returned without waiting.
      win::WSAPOLLFD p{s_.get(), win::POLLIN, 0};
      if (win::WSAPoll(&p, 1, 0) > 0 && (p.revents & win::POLLHUP))
        return base::newError("session ended");
      return size_t{0};
    }
    // A port unreachable from an earlier datagram does not end the session.
    if (win::WSAGetLastError() == static_cast<win::INT>(win::WSAECONNREFUSED)) continue;
    return socketError("recv");
  }
}

win::SOCKET UdpSession::pollable() {
  // The switch lasts: later send and recv calls use the same non-blocking socket, and recv then
  // fails when nothing waits.
  return setBlocking(s_.get(), false) ? win::INVALID_SOCKET : s_.get();
}

base::Result<std::unique_ptr<Datagrams>> connectUdp(const Endpoint& to, uint32_t ifIndex) {
  Socket s(
      win::socket(to.ip.is4() ? win::AF_INET_WINDOWS : win::AF_INET6_WINDOWS, win::SOCK_DGRAM, 0));
  if (!s.valid()) return socketError("socket");
  // The interface is set before connect, since connecting a UDP socket already picks its local
  // address.
  if (base::Error e = bindToInterface(s.get(), to.ip.is6(), ifIndex)) return e;
  win::INT len = 0;
  win::SOCKADDR_STORAGE ss = toSockaddr(to, len);
  if (win::connect(s.get(), reinterpret_cast<win::SOCKADDR*>(&ss), len) != 0)
    return socketError("connect udp " + to.String());
  return std::unique_ptr<Datagrams>(std::make_unique<UdpSession>(std::move(s)));
}

}  // namespace tessaline::proxy
