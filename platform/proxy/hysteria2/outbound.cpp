/*
 * Carries TCP and UDP targets over one shared QUIC connection to a Hysteria server. Both dial
 * calls go through connection, which returns the live client or makes a new one; TCP then opens a
 * stream on it, while UDP gets a session that sends through the client and receives through
 * dispatch_. The dispatch outlasts a single client, so a replacement connection delivers into the
 * same one.
 */
#include "platform/proxy/hysteria2/outbound.h"

#include <mutex>

#include "base/format.h"
#include "platform/proxy/dns.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/hysteria2/quic_client.h"
#include "platform/proxy/hysteria2/settings.h"
#include "platform/proxy/hysteria2/tcp_request.h"
#include "platform/proxy/hysteria2/udp_client.h"

namespace tessaline::proxy::hysteria2 {
namespace {

class hysteriaOutbound final : public Outbound {
 public:
  hysteriaOutbound(const hysteriaSettings& s, Engine& e)
      : s_(s), e_(e), dispatch_(std::make_shared<udpDispatch>()) {}
  ~hysteriaOutbound() override {
    std::lock_guard lk(mu_);
    if (conn_) conn_->close();
  }

  base::Result<std::unique_ptr<Stream>> dial(const Target& t,
                                             const base::ContextPtr& ctx) override {
    auto c = connection(ctx);
    if (!c) return c.error();
    auto s = (*c)->openStream(ctx);
    if (!s) return base::errorf("hysteria server %s: %w", name(), s.error());
    // requestTCP is given no context, so this link is what ties its wait for the server to ctx. It
    // is dropped once the request is over, so that a later end of ctx leaves the finished stream
    // alone.
    auto link = abortOnDone(ctx, **s);
    auto rest = requestTCP(**s, joinHostPort(t.host, t.port));
    link.reset();
    // ctx is looked at before rest: an aborted stream fails with an error of its own, and the
    // caller should see the reason behind it.
    if (ctx->done()) return base::errorf("hysteria server %s: %w", name(), ctx->err());
    if (!rest) return base::errorf("hysteria server %s: %w", name(), rest.error());
    return withPrefix(std::move(*s), std::move(*rest));
  }

  base::Result<std::unique_ptr<Datagrams>> dialUdp(const Target& t,
                                                   const base::ContextPtr& ctx) override {
    auto c = connection(ctx);
    if (!c) return c.error();
    if (!(*c)->udpAllowed()) return base::errorf("hysteria server %s does not relay UDP", name());
    // A session must not keep a replaced client alive. Once the client is gone, send reports an
    // error and maxDatagram gives 0.
    std::weak_ptr<quicClient> weak = *c;
    udpLink link;
    link.send = [weak](bytes d) -> base::Error {
      auto c = weak.lock();
      if (!c) return base::newError("the connection is gone");
      return c->sendDatagram(std::move(d));
    };
    link.maxDatagram = [weak]() -> size_t {
      auto c = weak.lock();
      return c ? c->maxDatagram() : 0;
    };
    return std::unique_ptr<Datagrams>(std::make_unique<udpClientSession>(
        std::move(link), dispatch_, joinHostPort(t.host, t.port), s_.udpIdleTimeout));
  }

 private:
  std::string name() const { return joinHostPort(s_.host, s_.port); }

  // The one connection, made again when it died.
  base::Result<std::shared_ptr<quicClient>> connection(const base::ContextPtr& ctx) {
    // Held through the whole connect, so dials that arrive together wait here and share the one
    // client instead of making several.
    std::lock_guard lk(mu_);
    if (conn_ && conn_->alive()) return conn_;
    conn_.reset();
    auto server = endpoint(ctx);
    if (!server) return base::errorf("hysteria server %s: %w", name(), server.error());
    quicOptions o = s_.quic;
    o.server = *server;
    // The callbacks own a share of the dispatch and do not touch this object. The client runs them
    // with its own lock held, so they must not call back into it.
    o.onClosed = [d = dispatch_] { d->closeAll(); };
    auto c = quicClient::connect(
        o, [d = dispatch_](std::span<const uint8_t> dg) { d->deliver(dg); }, ctx);
    if (!c) return base::errorf("hysteria server %s: %w", name(), c.error());
    conn_ = std::move(*c);
    return conn_;
  }

  base::Result<Endpoint> endpoint(const base::ContextPtr& ctx) {
    if (auto ip = base::ipAddress::parse(s_.host)) return Endpoint{ip->unmap(), s_.port};
    if (e_.dns() == nullptr) return base::newError("no DNS to resolve the name");
    auto ips = e_.dns()->resolve4(s_.host, ctx);
    if (!ips) return ips.error();
    return Endpoint{ips->front(), s_.port};
  }

  hysteriaSettings s_;
  Engine& e_;
  std::shared_ptr<udpDispatch> dispatch_;
  std::mutex mu_;
  std::shared_ptr<quicClient> conn_;
};

}  // namespace

void registerHysteriaOutbound() {
  // A static's initialiser runs once even with several threads calling, so the type is registered
  // a single time.
  static const bool once = [] {
    OutboundType t;
    t.parse = [](const nlohmann::json& settings, const nlohmann::json& stream,
                 const std::string& path) -> base::Result<std::shared_ptr<const OutboundSettings>> {
      auto s = parseHysteriaSettings(settings, stream, path);
      if (!s) return s.error();
      return std::shared_ptr<const OutboundSettings>(
          std::make_shared<hysteriaSettings>(std::move(*s)));
    };
    t.create = [](const OutboundConfig& c, Engine& e) -> base::Result<std::unique_ptr<Outbound>> {
      return std::unique_ptr<Outbound>(
          std::make_unique<hysteriaOutbound>(static_cast<const hysteriaSettings&>(*c.settings), e));
    };
    registerOutboundType("hysteria", std::move(t));
    return true;
  }();
  (void)once;
}

}  // namespace tessaline::proxy::hysteria2
