/*
 * Opens, binds and connects Winsock sockets, moves bytes over them and turns failures into error
 * values. Each new handle goes straight into a Socket, so an early return closes it. Listeners and
 * loopback connections are recorded with markOwnSocket, and the record is dropped before the
 * handle is shut down or closed. When a context ends, sockets tied to it are shut down rather than
 * closed, so that a thread still blocked on one keeps a valid handle.
 */
#include "platform/proxy/socket.h"

#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/proxy/own_sockets.h"
#include "platform/win/netioapi.h"

namespace tessaline::proxy {

using namespace win;

// Brackets keep the colons of an IPv6 address apart from the port: [::1]:80.
std::string Endpoint::String() const {
  return ip.is6() ? "[" + ip.String() + "]:" + std::to_string(port)
                  : ip.String() + ":" + std::to_string(port);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this check a self-move would close the very socket it is meant to keep.
  if (this != &o) {
    reset();
    s_ = o.release();
  }
  return *this;
}

// Hands over ownership and leaves the own-socket record as it is, so a marked socket stays marked
// when it is moved.
SOCKET Socket::release() {
  SOCKET s = s_;
  s_ = INVALID_SOCKET;
  return s;
}

void Socket::reset() {
  if (s_ == INVALID_SOCKET) return;
  // Comes before closesocket, since Windows may give the same handle value to a new socket right
  // after. It also runs for sockets that were never marked, such as UDP ones.
  forgetOwnSocket(s_);
  closesocket(s_);
  s_ = INVALID_SOCKET;
}

void Socket::shutdown() const {
  if (s_ == INVALID_SOCKET) return;
  // A listener shut down may stay bound where another program could listen.
  forgetOwnSocket(s_);
  win::shutdown(s_, SD_BOTH);
}

// Must run before another Winsock call can replace the code. In a return statement the error is
// built before local Sockets are destroyed, so their closing does not disturb it.
base::Error socketError(std::string_view what) {
  return base::wrap(what, base::winError(static_cast<uint32_t>(WSAGetLastError())));
}

SOCKADDR_STORAGE toSockaddr(const Endpoint& e, INT& len) {
  // Zeroed first, so the IPv6 flow label and scope ID are 0. len becomes the size for the address
  // family, not that of the storage.
  SOCKADDR_STORAGE ss{};
  if (e.ip.is4()) {
    auto* sa = reinterpret_cast<SOCKADDR_IN*>(&ss);
    sa->sin_family = AF_INET_WINDOWS;
    sa->sin_port = htons(e.port);
    std::memcpy(&sa->sin_addr, e.ip.bytes().data(), 4);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<SOCKADDR_IN6*>(&ss);
    sa->sin6_family = AF_INET6_WINDOWS;
    sa->sin6_port = htons(e.port);
    std::memcpy(&sa->sin6_addr, e.ip.bytes().data(), 16);
    len = sizeof *sa;
  }
  return ss;
}

std::optional<Endpoint> fromSockaddr(const SOCKADDR_STORAGE& ss) {
  if (ss.ss_family == AF_INET_WINDOWS) {
    const auto& sa = reinterpret_cast<const SOCKADDR_IN&>(ss);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &sa.sin_addr, 4);
    return Endpoint{base::ipAddress::v4(b), ntohs(sa.sin_port)};
  }
  if (ss.ss_family == AF_INET6_WINDOWS) {
    const auto& sa = reinterpret_cast<const SOCKADDR_IN6&>(ss);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sa.sin6_addr, 16);
    return Endpoint{base::ipAddress::v6(b).unmap(), ntohs(sa.sin6_port)};
  }
  return std::nullopt;
}

std::optional<Endpoint> localEndpoint(SOCKET s) {
  SOCKADDR_STORAGE ss{};
  INT len = sizeof ss;
  if (getsockname(s, reinterpret_cast<SOCKADDR*>(&ss), &len) != 0) return std::nullopt;
  return fromSockaddr(ss);
}

std::optional<Endpoint> peerEndpoint(SOCKET s) {
  SOCKADDR_STORAGE ss{};
  INT len = sizeof ss;
  if (getpeername(s, reinterpret_cast<SOCKADDR*>(&ss), &len) != 0) return std::nullopt;
  return fromSockaddr(ss);
}

namespace {

// Port 0 lets the system pick a free port; localEndpoint tells which one it was.
base::Result<Socket> openBound(const Endpoint& at, INT type) {
  Socket s(socket(at.ip.is4() ? AF_INET_WINDOWS : AF_INET6_WINDOWS, type, 0));
  if (!s.valid()) return socketError("socket");
  INT len = 0;
  SOCKADDR_STORAGE ss = toSockaddr(at, len);
  if (bind(s.get(), reinterpret_cast<SOCKADDR*>(&ss), len) != 0)
    return socketError("bind " + at.String());
  return s;
}

}  // namespace

base::Error setBlocking(SOCKET s, bool blocking) {
  // FIONBIO switches non-blocking mode on, hence the inverted value.
  win::u_long nb = blocking ? 0 : 1;
  if (ioctlsocket(s, FIONBIO, &nb) != 0) return socketError("ioctlsocket");
  return {};
}

void sendAtOnce(SOCKET s) {
  INT one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

base::Result<Socket> listenTcp(const Endpoint& at) {
  auto s = openBound(at, SOCK_STREAM);
  if (!s) return s.error();
  // A burst of connections may come at once: a short queue drops their SYNs,
  // and a dropped SYN waits a second for its retransmission.
  if (listen(s->get(), SOMAXCONN) != 0) return socketError("listen " + at.String());
  markOwnSocket(s->get());
  return s;
}

base::Result<Socket> openUdp(const Endpoint& at) {
  return openBound(at, SOCK_DGRAM);
}

base::Result<Socket> openUdpToItself() {
  auto s = openUdp({base::ipAddress::v4(127, 0, 0, 1), 0});
  if (!s) return s.error();
  // The port was picked by bind, so it has to be read back before the socket can be connected to
  // it. Once connected, the socket takes datagrams from that address alone, which is its own.
  auto at = localEndpoint(s->get());
  if (!at) return socketError("getsockname");
  INT len = 0;
  SOCKADDR_STORAGE ss = toSockaddr(*at, len);
  if (connect(s->get(), reinterpret_cast<SOCKADDR*>(&ss), len) != 0)
    return socketError("connect " + at->String());
  return s;
}

base::Error bindToInterface(SOCKET s, bool ipv6, uint32_t ifIndex) {
  if (ifIndex == 0) return {};
  // Windows wants the index in network byte order for IPv4 and in host order for IPv6: index 5 is
  // passed as 0x05000000 for IPv4 and as 5 for IPv6.
  DWORD value = ipv6 ? ifIndex : htonl(ifIndex);
  if (setsockopt(s, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_UNICAST_IF : IP_UNICAST_IF,
                 reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return socketError("binding to interface");
  return {};
}

base::Result<Socket> connectTcp(const Endpoint& to, uint32_t ifIndex, const base::ContextPtr& ctx) {
  Socket s(socket(to.ip.is4() ? AF_INET_WINDOWS : AF_INET6_WINDOWS, SOCK_STREAM, 0));
  if (!s.valid()) return socketError("socket");
  // Has to precede connect, which is when the route is chosen.
  if (base::Error e = bindToInterface(s.get(), to.ip.is6(), ifIndex)) return e;
  // A blocking connect could not be limited by the deadline; the socket is set back to blocking
  // before it is returned.
  if (base::Error e = setBlocking(s.get(), false)) return e;
  // The callback refers to the local s. link is declared after it, so on an early return it is
  // dropped before s is destroyed.
  auto link = ctx->onDone([&s] { s.shutdown(); });
  INT len = 0;
  SOCKADDR_STORAGE ss = toSockaddr(to, len);
  if (connect(s.get(), reinterpret_cast<SOCKADDR*>(&ss), len) != 0) {
    if (WSAGetLastError() != static_cast<INT>(WSAEWOULDBLOCK))
      return socketError("connect " + to.String());
    INT timeout = -1;
    if (auto d = ctx->deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *d - std::chrono::steady_clock::now());
      // A deadline already past gives 0, which polls once without waiting; a negative value would
      // mean waiting without limit, as -1 does when there is no deadline.
      timeout = static_cast<INT>(std::max<int64_t>(0, left.count()));
    }
    WSAPOLLFD p{s.get(), POLLOUT, 0};
    INT n = WSAPoll(&p, 1, timeout);
    // Looked at before the poll result, because the shutdown made by the context can itself end
    // the poll; the caller then gets the context's error and not a socket one.
    if (ctx->done()) return base::wrap("connect " + to.String(), ctx->err());
    if (n < 0) return socketError("connect " + to.String());
    if (n == 0) return base::wrap("connect " + to.String(), base::errDeadlineExceeded());
    // The end of the poll does not say whether the connection succeeded; SO_ERROR holds the
    // outcome, 0 for success.
    INT soErr = 0;
    INT soLen = sizeof soErr;
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &soLen);
    if (soErr != 0)
      return base::wrap("connect " + to.String(), base::winError(static_cast<uint32_t>(soErr)));
  }
  // Dropped before s is moved into the result, since the callback refers to this local.
  link.reset();
  if (base::Error e = setBlocking(s.get(), true)) return e;
  sendAtOnce(s.get());
  // Marked before the first byte goes out: a server of ours that checks its
  // peer once that byte has come finds the connection already recorded.
  if (to.ip.isLoopback()) markOwnSocket(s.get());
  return s;
}

base::Result<uint32_t> interfaceIndex(const std::string& alias) {
  NET_LUID luid{};
  auto wide = base::toUtf16(alias);
  if (!wide) return base::errorf("interface %q: %w", alias, wide.error());
  if (ConvertInterfaceAliasToLuid(wide->c_str(), &luid) != 0)
    return base::errorf("interface %q not found", alias);
  NET_IFINDEX index = 0;
  if (ConvertInterfaceLuidToIndex(&luid, &index) != 0)
    return base::errorf("interface %q has no index", alias);
  return static_cast<uint32_t>(index);
}

// The callback holds a plain reference, so the stream must outlive the returned handle.
std::shared_ptr<void> abortOnDone(const base::ContextPtr& ctx, Stream& s) {
  return ctx->onDone([&s] { s.abort(); });
}

std::shared_ptr<void> abortOnDone(const base::ContextPtr& ctx, Datagrams& d) {
  return ctx->onDone([&d] { d.abort(); });
}

base::Result<size_t> SocketStream::read(std::span<uint8_t> buf) {
  INT n = recv(s_.get(), reinterpret_cast<char*>(buf.data()),
               static_cast<INT>(std::min<size_t>(buf.size(), 1 << 20)), 0);
  if (n < 0) return socketError("recv");
  return static_cast<size_t>(n);
}

base::Error SocketStream::writeAll(std::span<const uint8_t> data) {
  while (!data.empty()) {
    INT n = send(s_.get(), reinterpret_cast<const char*>(data.data()),
                 static_cast<INT>(std::min<size_t>(data.size(), 1 << 20)), 0);
    if (n <= 0) return socketError("send");
    // send may accept just a part, so the rest goes round again. After an error some of the data
    // may already have gone out.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

void SocketStream::closeWrite() {
  // Ends the sending side alone; what the peer still sends can be read.
  win::shutdown(s_.get(), SD_SEND);
}

void SocketStream::abort() {
  s_.shutdown();
}

base::Error readFull(Stream& s, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = s.read(buf);
    if (!n) return n.error();
    // buf is not empty inside the loop, so 0 can only mean the end of the stream.
    if (*n == 0) return base::newError("unexpected end of stream");
    buf = buf.subspan(*n);
  }
  return {};
}

}  // namespace tessaline::proxy
