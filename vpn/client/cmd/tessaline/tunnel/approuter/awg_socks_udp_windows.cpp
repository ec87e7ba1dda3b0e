// UDP ASSOCIATE of the loopback SOCKS5 server: one loopback UDP socket per
// association, one dialled session per destination, all ended with the
// client's TCP connection. The client is the first sender: 127.0.0.1, a
// socket of this process, and from then on only its port is heard.
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/proxy/owner.h"
#include "platform/proxy/socks_wire.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_core_windows.h"

namespace tessaline::socksdetail {
namespace {

using namespace proxy::socks;

// The UDP length field has 16 bits, so no datagram is larger than this buffer.
constexpr size_t kDatagramMax = 65535;

// addrHeader keeps the destination bytes as the client sent them, so replies carry the address in
// the client's own form. id is the session's entry in the server's table.
struct udpSession {
  std::shared_ptr<netstack::Conn> conn;
  std::vector<uint8_t> addrHeader;
  uint64_t id = 0;
};

// One thread runs serve and each session has a thread running relayReplies; mu_ guards the
// sessions, the client and the thread list. The reply threads use this object, so it must outlive
// serve, which joins them before it returns.
class association {
 public:
  association(serverCore& server, win::SOCKET udp) : server_(server), udp_(udp) {}

  // Until the socket is shut down; then every session ends with it.
  void serve(const std::atomic<bool>& stopping) {
    std::vector<uint8_t> buf(kDatagramMax);
    for (;;) {
      win::SOCKADDR_STORAGE from{};
      win::INT fromLen = sizeof from;
      win::INT n = win::recvfrom(udp_, reinterpret_cast<char*>(buf.data()),
                                 static_cast<win::INT>(buf.size()), 0,
                                 reinterpret_cast<win::SOCKADDR*>(&from), &fromLen);
      // The flag is set before the socket is shut down, so a datagram that arrives during the stop
      // is dropped.
      if (n < 0 || stopping.load()) break;
      auto sender = proxy::fromSockaddr(from);
      auto d = parseDatagram({buf.data(), static_cast<size_t>(n)});
      // A datagram that cannot be parsed is skipped without ending the association.
      if (!sender || !d) continue;
      // A new destination is dialled on this thread, so later datagrams wait for up to dialLimit.
      std::shared_ptr<netstack::Conn> conn = sessionFor(*sender, *d);
      if (conn) (void)conn->Write(d->payload);
    }
    endSessions();
  }

 private:
  bool acceptsLocked(const proxy::Endpoint& sender) {
    if (sender.ip != base::ipAddress::v4(127, 0, 0, 1)) return false;
    if (client_) return sender.port == client_->port;
    auto ours = proxy::udpSocketIsOf(sender, server_.pid);
    if (!ours.ok()) {
      server_.log(
          base::sprintf("netstack SOCKS refused a datagram from %s: its owner is unknown: %s",
                        sender.String(), ours.error().message()));
      return false;
    }
    if (!*ours) return false;
    // Set only after the check, so a refused sender does not take the client's place.
    client_ = sender;
    return true;
  }

  std::shared_ptr<netstack::Conn> sessionFor(const proxy::Endpoint& sender, const Datagram& d) {
    std::lock_guard lock(mu_);
    if (!acceptsLocked(sender)) return nullptr;
    std::string destination = destinationText(d.address.target.host, d.address.target.port);
    auto it = sessions_.find(destination);
    if (it != sessions_.end()) return it->second.conn;
    // Held across the dial: this association's replies wait meanwhile.
    auto [dctx, cancelDial] = base::withTimeout(server_.ctx, server_.options.dialLimit);
    auto dialed = server_.dialContext(dctx, "udp", destination);
    cancelDial();
    if (!dialed.ok() || !*dialed) return nullptr;
    std::shared_ptr<netstack::Conn> conn = *dialed;
    auto id = server_.track([conn] { (void)conn->Close(); });
    // The server is closing and track has already closed the connection.
    if (!id) return nullptr;
    udpSession s{conn, d.address.wire, *id};
    sessions_.emplace(destination, s);
    // The thread gets its own copy of the session, so it does not depend on the map entry.
    replies_.emplace_back([this, s] { relayReplies(s); });
    return conn;
  }

  void relayReplies(const udpSession& s) {
    std::vector<uint8_t> buf(kDatagramMax);
    for (;;) {
      auto n = s.conn->Read(buf);
      // Closing the connection makes this read fail, which is how the thread is ended.
      if (!n.ok()) return;
      std::optional<proxy::Endpoint> to;
      {
        std::lock_guard lock(mu_);
        // Copied so that the send below runs without the lock.
        to = client_;
      }
      if (!to) continue;
      std::vector<uint8_t> wire = encodeDatagram(s.addrHeader, {buf.data(), *n});
      win::INT len = 0;
      win::SOCKADDR_STORAGE addr = proxy::toSockaddr(*to, len);
      win::sendto(udp_, reinterpret_cast<const char*>(wire.data()),
                  static_cast<win::INT>(wire.size()), 0, reinterpret_cast<win::SOCKADDR*>(&addr),
                  len);
    }
  }

  void endSessions() {
    std::vector<std::thread> replies;
    {
      std::lock_guard lock(mu_);
      for (auto& [destination, s] : sessions_) {
        // Untracked first, so a server close does not end this connection a second time.
        server_.untrack(s.id);
        (void)s.conn->Close();
      }
      replies.swap(replies_);
    }
    // Joined outside mu_, because a reply thread may need that lock before it can finish.
    for (std::thread& t : replies) t.join();
  }

  serverCore& server_;
  win::SOCKET udp_;
  std::mutex mu_;
  std::map<std::string, udpSession> sessions_;
  std::optional<proxy::Endpoint> client_;
  std::vector<std::thread> replies_;
};

}  // namespace

void serverCore::handleUDPAssociate(win::SOCKET client) {
  auto opened = proxy::openUdp({base::ipAddress::v4(127, 0, 0, 1), 0});
  std::optional<proxy::Endpoint> bound;
  if (opened.ok()) bound = proxy::localEndpoint(opened->get());
  if (!opened.ok() || !bound) {
    (void)writeSocksReply(client, kGeneralFailure, std::nullopt);
    return;
  }
  auto udp = std::make_shared<proxy::Socket>(std::move(*opened));
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  // Holds shared references, so the socket object and the flag stay valid for as long as the entry
  // exists.
  auto id = track([udp, stopping] {
    stopping->store(true);
    udp->shutdown();
  });
  if (!id) {
    (void)writeSocksReply(client, kGeneralFailure, std::nullopt);
    return;
  }
  activeUDPRelays.fetch_add(1);
  udpRelayStarts.fetch_add(1);
  // The port in this reply is where the client must send its datagrams.
  if (!writeSocksReply(client, kSucceeded,
                       proxy::Endpoint{base::ipAddress::v4(127, 0, 0, 1), bound->port})) {
    association a(*this, udp->get());
    std::thread datagrams([&a, stopping] { a.serve(*stopping); });
    // The association lives exactly as long as the client's connection.
    std::vector<uint8_t> sink(4096);
    // What the client sends here is discarded; the loop ends when it closes the connection, or
    // when the server shuts its socket down.
    while (win::recv(client, reinterpret_cast<char*>(sink.data()),
                     static_cast<win::INT>(sink.size()), 0) > 0) {
    }
    stopping->store(true);
    udp->shutdown();
    // The thread refers to the association in this scope, so it must end before the scope does.
    datagrams.join();
  }
  untrack(*id);
  udp->reset();
  activeUDPRelays.fetch_sub(1);
}

}  // namespace tessaline::socksdetail
