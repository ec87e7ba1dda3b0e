// The "socks" outbound: CONNECT and UDP ASSOCIATE through a SOCKS5 server on
// loopback, names passed as names. The server must be a listener of this
// process: a loopback port of another local user's program is not ours.
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/json_reader.h"
#include "platform/proxy/owner.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/socks_wire.h"

namespace tessaline::proxy {
namespace {

using namespace socks;

// Carries the one server from the type's parse step to its create step, which casts the base
// settings back to this type.
struct SocksSettings : OutboundSettings {
  Endpoint server;
};

// Datagrams to one destination through an association; the association
// lasts as long as its control connection.
class SocksUdpSession final : public Datagrams {
 public:
  // The socket must already be connected to the relay; header is the destination's encoded
  // address, put in front of every payload sent.
  SocksUdpSession(std::unique_ptr<SocketStream> control, Socket udp, std::vector<uint8_t> header)
      : control_(std::move(control)), udp_(std::move(udp)), header_(std::move(header)) {}

  base::Error send(std::span<const uint8_t> payload) override {
    auto wire = encodeDatagram(header_, payload);
    if (win::send(udp_.get(), reinterpret_cast<const char*>(wire.data()),
                  static_cast<win::INT>(wire.size()), 0) < 0)
      return socketError("send");
    return {};
  }

  base::Result<size_t> recv(std::span<uint8_t> buf) override {
    // Room for 65535 bytes of payload behind the longest header: 3 bytes of RSV and FRAG, 1 of
    // ATYP, 1 of name length, 255 of name and 2 of port make 262.
    std::vector<uint8_t> wire(65535 + 262);
    for (;;) {
      win::INT n = win::recv(udp_.get(), reinterpret_cast<char*>(wire.data()),
                             static_cast<win::INT>(wire.size()), 0);
      if (n < 0) return socketError("recv");
      auto d = parseDatagram({wire.data(), static_cast<size_t>(n)});
      // A datagram that does not parse is dropped and the wait goes on.
      if (!d) {
        // Zero bytes can be an empty datagram or the end of the socket, so a poll with no timeout
        // looks for POLLHUP. Without this check an ended socket that keeps returning zero would
        // spin here.
        win::WSAPOLLFD p{udp_.get(), win::POLLIN, 0};
        if (n == 0 && win::WSAPoll(&p, 1, 0) > 0 && (p.revents & win::POLLHUP))
          return base::newError("session ended");
        continue;
      }
      // A payload larger than buf is cut to fit and its rest is dropped.
      size_t len = std::min(buf.size(), d->payload.size());
      std::memcpy(buf.data(), d->payload.data(), len);
      return len;
    }
  }

  void abort() override {
    control_->abort();
    udp_.shutdown();
  }

  win::SOCKET pollable() override {
    // An error from the switch to non-blocking mode gives INVALID_SOCKET, which tells the caller
    // to keep a waiting recv.
    return setBlocking(udp_.get(), false) ? win::INVALID_SOCKET : udp_.get();
  }

 private:
  std::unique_ptr<SocketStream> control_;
  Socket udp_;
  std::vector<uint8_t> header_;
};

// Every dial opens a control connection of its own. CONNECT hands that stream to the caller, while
// UDP ASSOCIATE keeps it in the session next to the relay socket. The engine is held by reference
// and must outlive this object.
class SocksOutbound final : public Outbound {
 public:
  SocksOutbound(const SocksSettings& s, Engine& e) : server_(s.server), e_(e) {}

  base::Result<std::unique_ptr<Stream>> dial(const Target& t,
                                             const base::ContextPtr& ctx) override {
    auto control = open(kCmdConnect, t, ctx);
    if (!control) return control.error();
    return std::unique_ptr<Stream>(std::move(control->stream));
  }

  base::Result<std::unique_ptr<Datagrams>> dialUdp(const Target& t,
                                                   const base::ContextPtr& ctx) override {
    // The zero address says that our UDP endpoint is not known yet, as its socket is made further
    // down. The target goes into the header of each datagram instead.
    auto control = open(kCmdUdpAssociate, {"0.0.0.0", 0}, ctx);
    if (!control) return control.error();
    Endpoint relay = control->bound;
    if (relay.ip.isUnspecified() || !relay.ip.isValid()) relay.ip = server_.ip;
    // Passing the check on the server's TCP port says nothing about the relay, which is another
    // port, so its owner is looked up too, before any datagram goes out. An owner that can't be
    // determined is refused like a foreign one.
    auto ours = udpSocketIsOf(relay, e_.pid());
    if (!ours.ok()) {
      e_.log().warning(
          base::sprintf("socks server %s: refused, the owner of its UDP relay %s is unknown: %s",
                        server_.String(), relay.String(), ours.error().message()));
      return base::errorf("socks server %s: the owner of its UDP relay %s is unknown: %w",
                          server_.String(), relay.String(), ours.error());
    }
    if (!*ours)
      return base::errorf("socks server %s: its UDP relay %s is not of this process",
                          server_.String(), relay.String());
    Socket udp(win::socket(win::AF_INET_WINDOWS, win::SOCK_DGRAM, 0));
    if (!udp.valid()) return socketError("socket");
    win::INT len = 0;
    win::SOCKADDR_STORAGE ss = toSockaddr(relay, len);
    // Connecting fixes the peer, so plain send and recv work and datagrams from other addresses
    // are not delivered.
    if (win::connect(udp.get(), reinterpret_cast<win::SOCKADDR*>(&ss), len) != 0)
      return socketError("connect " + relay.String());
    return std::unique_ptr<Datagrams>(std::make_unique<SocksUdpSession>(
        std::move(control->stream), std::move(udp), encodeAddress(t)));
  }

 private:
  struct Opened {
    std::unique_ptr<SocketStream> stream;
    Endpoint bound;
  };

  // Connects, checks who owns the listener and only then runs the handshake, so that a foreign
  // program is never told the command or the target.
  base::Result<Opened> open(uint8_t cmd, const Target& t, const base::ContextPtr& ctx) {
    auto s = connectTcp(server_, 0, ctx);
    if (!s) return base::errorf("socks server %s: %w", server_.String(), s.error());
    auto ours = tcpListenerIsOf(server_, e_.pid());
    if (!ours.ok()) {
      e_.log().warning(base::sprintf("socks server %s: refused, its owner is unknown: %s",
                                     server_.String(), ours.error().message()));
      return base::errorf("socks server %s: its owner is unknown: %w", server_.String(),
                          ours.error());
    }
    if (!*ours)
      return base::errorf("socks server %s is not a listener of this process", server_.String());
    auto stream = std::make_unique<SocketStream>(std::move(*s));
    // request() blocks in its reads, so the link aborts the stream when ctx ends. It is released
    // before the stream moves to the caller, whose use of it no longer depends on ctx.
    auto link = abortOnDone(ctx, *stream);
    auto bound = request(*stream, cmd, t);
    link.reset();
    // Tested before the result: an abort makes request() fail with a plain stream error, and the
    // caller should see the reason of the context instead.
    if (ctx->done()) return base::errorf("socks server %s: %w", server_.String(), ctx->err());
    if (!bound) return base::errorf("socks server %s: %w", server_.String(), bound.error());
    return Opened{std::move(stream), *bound};
  }

  base::Result<Endpoint> request(Stream& s, uint8_t cmd, const Target& t) {
    // Offers a single method, 0, which is no authentication; any other choice by the server ends
    // the handshake.
    const uint8_t greeting[3] = {kVersion, 1, 0};
    if (base::Error e = s.writeAll(greeting)) return e;
    uint8_t method[2];
    if (base::Error e = readFull(s, method)) return e;
    if (method[0] != kVersion || method[1] != 0)
      return base::newError("no acceptable authentication method");
    std::vector<uint8_t> req = {kVersion, cmd, 0};
    auto addr = encodeAddress(t);
    req.insert(req.end(), addr.begin(), addr.end());
    if (base::Error e = s.writeAll(req)) return e;
    // Stops before ATYP, because the length of the rest depends on it and readAddress() works it
    // out.
    uint8_t head[3];
    if (base::Error e = readFull(s, head)) return e;
    if (head[0] != kVersion) return base::newError("not a SOCKS5 reply");
    if (head[1] != kSucceeded) return base::errorf("request failed with reply %d", int(head[1]));
    bool unsupported = false;
    auto bound = readAddress(s, unsupported);
    if (!bound) return bound.error();
    // A bound host name does not parse and leaves the address invalid, with the port kept;
    // dialUdp() fills the gap.
    auto ip = base::ipAddress::parse(bound->target.host);
    return Endpoint{ip ? *ip : base::ipAddress(), bound->target.port};
  }

  Endpoint server_;
  Engine& e_;
};

// Accepts a literal address only: "localhost" does not parse, and "::1" is not IPv4.
base::Error readServer(const nlohmann::json& j, const std::string& p, Endpoint& out) {
  std::string address;
  if (base::Error e = jr::text(j, "address", p, address)) return e;
  auto ip = base::ipAddress::parse(address);
  if (!ip || !ip->is4() || !ip->isLoopback())
    return jr::fail(jr::member(p, "address"), "must be an IPv4 loopback address");
  if (jr::at(j, "port").is_null()) return jr::fail(jr::member(p, "port"), "is required");
  out.ip = *ip;
  return jr::port(j, "port", p, out.port);
}

}  // namespace

OutboundType socksOutboundType() {
  OutboundType t;
  t.parse = [](const nlohmann::json& settings, const nlohmann::json& stream,
               const std::string& path) -> base::Result<std::shared_ptr<const OutboundSettings>> {
    std::string sp = jr::member(path, "settings");
    if (base::Error e = jr::object(settings, sp, {"address", "port", "servers"})) return e;
    if (base::Error e = jr::object(stream, jr::member(path, "streamSettings"), {})) return e;
    auto s = std::make_shared<SocksSettings>();
    const nlohmann::json& servers = jr::at(settings, "servers");
    if (servers.is_null()) {
      if (base::Error e = readServer(settings, sp, s->server)) return e;
    } else {
      if (!jr::at(settings, "address").is_null() || !jr::at(settings, "port").is_null())
        return jr::fail(sp, "takes \"address\" and \"port\" or \"servers\", not both");
      // Every entry is read into the same s->server, so two would leave just the last. The count
      // is what rejects both that and an empty list.
      size_t count = 0;
      if (base::Error e =
              jr::list(settings, "servers", sp, [&](const nlohmann::json& j, const std::string& p) {
                if (!j.is_object()) return jr::fail(p, "must be an object");
                if (base::Error e = jr::object(j, p, {"address", "port"})) return e;
                ++count;
                return readServer(j, p, s->server);
              }))
        return e;
      if (count != 1) return jr::fail(jr::member(sp, "servers"), "must hold one server");
    }
    return std::shared_ptr<const OutboundSettings>(s);
  };
  t.create = [](const OutboundConfig& c, Engine& e) -> base::Result<std::unique_ptr<Outbound>> {
    // The cast relies on c.settings coming from the parse step above. The outbound copies the
    // server, so it needs no settings afterwards.
    return std::unique_ptr<Outbound>(
        std::make_unique<SocksOutbound>(static_cast<const SocksSettings&>(*c.settings), e));
  };
  return t;
}

}  // namespace tessaline::proxy
