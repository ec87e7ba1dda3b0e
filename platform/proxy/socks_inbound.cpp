// The "socks" inbound: RFC 1928 without authentication, CONNECT and, when
// enabled, UDP ASSOCIATE. Only sockets of this very process may use it: the
// listener is on loopback, where every local user could reach it otherwise.
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/proxy/dispatch.h"
#include "platform/proxy/dns.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/owner.h"
#include "platform/proxy/socks_request.h"
#include "platform/proxy/socks_wire.h"

namespace tessaline::proxy {
namespace {

using namespace socks;

// One task accepts connections and each connection gets a task of its own. The tasks hold this and
// the engine by plain pointer and reference, so both must outlive them.
class SocksInbound final : public Inbound {
 public:
  SocksInbound(const InboundConfig& c, Engine& e) : c_(c), e_(e) {}

  base::Error start() override {
    auto l = listenTcp({c_.listen, c_.port});
    if (!l) return l.error();
    listener_ = std::move(*l);
    win::SOCKET raw = listener_.get();
    link_ = e_.context()->onDone([raw] { win::shutdown(raw, win::SD_BOTH); });
    if (!e_.spawn([this] { acceptLoop(); })) return base::newError("instance is closed");
    return {};
  }

 private:
  void acceptLoop() {
    for (;;) {
      Socket s(win::accept(listener_.get(), nullptr, nullptr));
      // Tested before the handle: once the context is done a failed accept is expected, and the
      // loop ends without a warning.
      if (e_.context()->done()) return;
      if (!s.valid()) {
        e_.log().warning(socketError("socks inbound " + c_.tag + ": accept").message());
        if (win::WSAGetLastError() != static_cast<win::INT>(win::WSAECONNABORTED)) return;
        continue;
      }
      sendAtOnce(s.get());
      // A Socket can be moved but not copied; the shared pointer lets the lambda that carries it
      // be copied. If the task is dropped without running, the last copy closes the socket.
      auto shared = std::make_shared<Socket>(std::move(s));
      e_.spawn([this, shared] { handle(std::move(*shared)); });
    }
  }

  bool fromThisProcess(win::SOCKET s, Endpoint& peer) {
    // The lookup takes the connection from the client's side, so the peer's address comes first
    // and ours second. An owner that can't be determined counts as a stranger. peer is filled in
    // before the lookup, so the caller can name it in its log.
    auto p = peerEndpoint(s);
    auto l = localEndpoint(s);
    if (!p || !l) return false;
    peer = *p;
    auto ours = tcpConnectionIsOf(*p, *l, e_.pid());
    if (!ours.ok()) {
      e_.log().warning(base::sprintf("socks inbound %s: owner of %s unknown: %s", c_.tag,
                                     peer.String(), ours.error().message()));
      return false;
    }
    return *ours;
  }

  void handle(Socket s) {
    Endpoint peer;
    // Settled before a byte is read or answered; a refused client just sees the connection close.
    if (!fromThisProcess(s.get(), peer)) {
      e_.log().warning(base::sprintf("socks inbound %s: refused %s: not a socket of this process",
                                     c_.tag, peer.String()));
      return;
    }
    // A context for this connection alone: it ends with the engine's, or through cancelConn
    // without touching other connections.
    auto [conn, cancelConn] = base::withCancel(e_.context());
    SocketStream client(std::move(s));
    // Declared after client, so it is dropped first and the callback can't reach a destroyed
    // stream.
    auto clientLink = abortOnDone(conn, client);
    auto request = handshake(client, conn);
    if (!request) return;
    Connection c{c_.tag, peer, request->target, false, processOf(peer)};
    restoreFakeName(c.target);
    if (request->command == kCmdConnect) {
      connect(client, c, conn);
    } else {
      associate(client, c, conn);
    }
    cancelConn();
  }

  // With "fakedns" among the sniffers, a fake address stands for its name.
  void restoreFakeName(Target& t) {
    const auto& sniff = c_.sniffing;
    if (!sniff.enabled || e_.dns() == nullptr ||
        std::find(sniff.destOverride.begin(), sniff.destOverride.end(), "fakedns") ==
            sniff.destOverride.end())
      return;
    auto ip = base::ipAddress::parse(t.host);
    if (!ip) return;
    // Mapped addresses are reduced to IPv4 before the lookup. An address without a known name is
    // left as it is, and the port is not touched.
    if (auto name = e_.dns()->fakeName(ip->unmap())) t.host = *name;
  }

  std::function<std::optional<std::string>()> processOf(const Endpoint& peer) {
    Endpoint local{c_.listen, c_.port};
    // Looks the process up when called, not now, so a connection whose rules don't ask pays
    // nothing. The endpoints are captured by value and don't depend on this object; a failed
    // lookup or a missing owner gives nullopt.
    return [peer, local]() -> std::optional<std::string> {
      auto pid = tcpConnectionOwner(peer, local);
      return pid.ok() && pid->has_value() ? processImagePath(**pid) : std::nullopt;
    };
  }

  // Greeting and request, within the hand-shake limit. nullopt once the
  // connection is answered and done.
  std::optional<InboundRequest> handshake(SocketStream& client, const base::ContextPtr& conn) {
    auto [hs, cancelHs] = base::withTimeout(conn, e_.limits().handshake);
    // When the time is up this aborts client, so a read that is still waiting fails instead of
    // holding the task.
    auto hsLink = abortOnDone(hs, client);
    std::optional<InboundRequest> out = readInboundRequest(client, c_.udp);
    // Must go before cancelHs: cancelling with the link in place would abort the client that is
    // about to be used.
    hsLink.reset();
    cancelHs();
    return out;
  }

  void connect(SocketStream& client, const Connection& c, const base::ContextPtr& conn) {
    // The outbound is dialed before the client is answered, so a success reply means that the way
    // out is open.
    auto dialed = dialRouted(e_, c, conn);
    if (!dialed) {
      (void)client.writeAll(reply(kConnectionRefused, std::nullopt));
      return;
    }
    auto remoteLink = abortOnDone(conn, *dialed->stream);
    // An error converts to true, so this leaves when the reply could not be sent.
    if (client.writeAll(reply(kSucceeded, localEndpoint(client.socket())))) return;
    relay(e_, client, *dialed->stream, dialed->via);
  }

  void associate(SocketStream& client, const Connection& c, const base::ContextPtr& conn);

  InboundConfig c_;
  Engine& e_;
  Socket listener_;
  // Declared after listener_ and so destroyed before it: the callback holds the raw handle, which
  // must still be open while the link exists.
  std::shared_ptr<void> link_;
};

// One UDP association: its socket, the client's address once known, and one
// session per destination. It lives as long as the client's TCP connection.
class Association {
 public:
  Association(Engine& e, Connection c, Socket udp, const base::ContextPtr& ctx)
      : e_(e), c_(std::move(c)), udp_(std::move(udp)), ctx_(ctx) {}

  // Waits for the threads running back, which end when their datagrams are aborted; ctx_ must
  // therefore be done before this runs, or the join could block.
  ~Association() {
    for (std::thread& t : threads_) t.join();
  }

  void run() {
    // Large enough for the biggest UDP payload, so a datagram is not cut.
    std::vector<uint8_t> buf(65535);
    for (;;) {
      win::SOCKADDR_STORAGE from{};
      win::INT fromLen = sizeof from;
      win::INT n = win::recvfrom(udp_.get(), reinterpret_cast<char*>(buf.data()),
                                 static_cast<win::INT>(buf.size()), 0,
                                 reinterpret_cast<win::SOCKADDR*>(&from), &fromLen);
      if (ctx_->done()) return;
      // On Windows an earlier send to a closed port can show up as an error here; that must not
      // end the association.
      if (n < 0) continue;
      auto src = fromSockaddr(from);
      if (!src || !accepts(*src)) continue;
      auto d = parseDatagram({buf.data(), static_cast<size_t>(n)});
      if (!d) continue;
      Session* s = session(d->address);
      // A failed dial loses this datagram but stores nothing, so the next one to the same
      // destination dials again.
      if (s == nullptr) continue;
      // Counted as handed on, before an answer can race the count.
      if (s->via.uplink) s->via.uplink->fetch_add(d->payload.size(), std::memory_order_relaxed);
      (void)s->datagrams->send(d->payload);
    }
  }

 private:
  struct Session {
    std::vector<uint8_t> addressWire;
    std::unique_ptr<Datagrams> datagrams;
    RoutedOutbound via;
    // The last member, so it is destroyed first and can't abort datagrams that are already gone.
    std::shared_ptr<void> link;
  };

  // The first datagram fixes the client's port; only 127.0.0.1 and that
  // port, of a socket of this process, are heard after it.
  bool accepts(const Endpoint& src) {
    if (src.ip != base::ipAddress::v4(127, 0, 0, 1)) return false;
    // The owner is looked up for the first accepted datagram; after that comparing the port is
    // enough.
    if (client_) return src.port == client_->port;
    auto ours = udpSocketIsOf(src, e_.pid());
    if (!ours.ok()) {
      e_.log().warning(
          base::sprintf("socks inbound %s: refused a datagram from %s, its owner is unknown: %s",
                        c_.inboundTag, src.String(), ours.error().message()));
      return false;
    }
    if (!*ours) return false;
    // Set before the first session starts its thread and not changed later, so back reads it
    // without a lock.
    client_ = src;
    return true;
  }

  Session* session(const Address& a) {
    // Keyed by the address bytes as the client wrote them: a host given once by name and once by
    // number gets two sessions.
    auto it = sessions_.find(a.wire);
    if (it != sessions_.end()) return it->second.get();
    Connection c = c_;
    c.target = a.target;
    c.udp = true;
    auto dialed = dialRoutedUdp(e_, c, ctx_);
    if (!dialed) return nullptr;
    auto s = std::make_unique<Session>();
    s->addressWire = a.wire;
    s->datagrams = std::move(dialed->session);
    s->via = dialed->via;
    s->link = abortOnDone(ctx_, *s->datagrams);
    Session* raw = s.get();
    sessions_.emplace(a.wire, std::move(s));
    // Started last, when the session is complete. The map holds a pointer, so the Session stays in
    // place while other entries are added.
    threads_.emplace_back([this, raw] { back(*raw); });
    return raw;
  }

  void back(Session& s) {
    std::vector<uint8_t> buf(65535);
    win::INT len = 0;
    win::SOCKADDR_STORAGE to = toSockaddr(*client_, len);
    for (;;) {
      auto n = s.datagrams->recv(buf);
      if (!n || ctx_->done()) return;
      // Answers carry the address the client used for this destination, whatever address they
      // really came from.
      auto wire = encodeDatagram(s.addressWire, {buf.data(), *n});
      win::sendto(udp_.get(), reinterpret_cast<const char*>(wire.data()),
                  static_cast<win::INT>(wire.size()), 0, reinterpret_cast<win::SOCKADDR*>(&to),
                  len);
      if (s.via.downlink) s.via.downlink->fetch_add(*n, std::memory_order_relaxed);
    }
  }

  Engine& e_;
  Connection c_;
  Socket udp_;
  base::ContextPtr ctx_;
  std::optional<Endpoint> client_;
  // Destroyed after the threads are joined: members go in reverse order.
  std::map<std::vector<uint8_t>, std::unique_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
};

void SocksInbound::associate(SocketStream& client, const Connection& c,
                             const base::ContextPtr& conn) {
  // Port 0 gives each association a port of its own, which the reply passes on to the client.
  auto udp = openUdp({c_.listen, 0});
  auto bound = udp ? localEndpoint(udp->get()) : std::nullopt;
  if (!udp || !bound) {
    (void)client.writeAll(reply(kGeneralFailure, std::nullopt));
    return;
  }
  auto [assocCtx, cancelAssoc] = base::withCancel(conn);
  win::SOCKET raw = udp->get();
  auto udpLink = assocCtx->onDone([raw] { win::shutdown(raw, win::SD_BOTH); });
  {
    // The socket moves into the association, which closes it at the end of this block; raw is the
    // same handle.
    Association a(e_, c, std::move(*udp), assocCtx);
    std::thread loop([&a] { a.run(); });
    if (!client.writeAll(reply(kSucceeded, Endpoint{c_.udpIp, bound->port}))) {
      // The association lasts until the client's TCP connection ends.
      std::vector<uint8_t> sink(512);
      for (;;) {
        // What the client sends here is thrown away; the read serves to notice the end or failure
        // of the connection.
        auto n = client.read(sink);
        if (!n || *n == 0) break;
      }
    }
    // Cancelling comes first, as it wakes run and the session threads. run is joined before a is
    // destroyed, because it may still be adding to the threads that the destructor walks through.
    cancelAssoc();
    loop.join();
    // Dropped while a still holds the socket: after the close, raw could name a different one.
    udpLink.reset();
  }
}

}  // namespace

// The configuration is copied, but the engine is kept by reference and must outlive the inbound.
base::Result<std::unique_ptr<Inbound>> makeSocksInbound(const InboundConfig& c, Engine& e) {
  return std::unique_ptr<Inbound>(std::make_unique<SocksInbound>(c, e));
}

}  // namespace tessaline::proxy
