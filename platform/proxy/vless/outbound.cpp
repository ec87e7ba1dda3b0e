/*
 * Dials a VLESS server over TCP for the engine and gives back a stream that carries the payload
 * for one target. A dial resolves the server, connects, runs the REALITY layer if configured,
 * writes the request header and then stacks the client and vision streams on the connection. The
 * REALITY layer is process-wide state behind a mutex; it must be set before an outbound with
 * reality settings is created, or creation fails. Each dial that needs it takes the layer current
 * at that time.
 */
#include "platform/proxy/vless/outbound.h"

#include <mutex>

#include "base/format.h"
#include "platform/proxy/dns.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/vless/header.h"
#include "platform/proxy/vless/vision_stream.h"
#include "platform/proxy/vless/vless_stream.h"

namespace tessaline::proxy::vless {
namespace {

std::mutex layerMu;
RealityLayer& realityLayer() {
  static RealityLayer layer;
  return layer;
}

RealityLayer currentRealityLayer() {
  // A copy is returned, so a handshake runs without the lock and setRealityLayer can replace the
  // layer meanwhile.
  std::lock_guard lock(layerMu);
  return realityLayer();
}

const base::Error& errNoReality() {
  static const base::Error e =
      base::newError("security \"reality\" is not available in this build");
  return e;
}

class VlessOutbound final : public Outbound {
 public:
  VlessOutbound(const OutboundConfig& c, const VlessSettings& s, Engine& e)
      : interface_(c.interface), s_(s), e_(e) {}

  base::Result<std::unique_ptr<Stream>> dial(const Target& t,
                                             const base::ContextPtr& ctx) override {
    auto conn = connect(ctx);
    if (!conn) return base::errorf("vless server %s:%d: %w", s_.address, s_.port, conn.error());
    auto stream = request(std::move(*conn), t, ctx);
    if (!stream) return base::errorf("vless server %s:%d: %w", s_.address, s_.port, stream.error());
    return stream;
  }

  base::Result<std::unique_ptr<Datagrams>> dialUdp(const Target&,
                                                   const base::ContextPtr&) override {
    return base::newError("vless: UDP is not supported");
  }

 private:
  base::Result<std::unique_ptr<Stream>> connect(const base::ContextPtr& ctx) {
    auto to = endpoint(ctx);
    if (!to) return to.error();
    uint32_t index = 0;
    if (!interface_.empty()) {
      auto i = interfaceIndex(interface_);
      if (!i) return i.error();
      index = *i;
    }
    auto s = connectTcp(*to, index, ctx);
    if (!s) return s.error();
    std::unique_ptr<Stream> conn = std::make_unique<SocketStream>(std::move(*s));
    if (!s_.reality) return conn;
    RealityLayer layer = currentRealityLayer();
    // Creation checked this too, but the layer may have been replaced by an empty one since.
    if (!layer) return errNoReality();
    return layer(std::move(conn), *s_.reality, ctx);
  }

  base::Result<Endpoint> endpoint(const base::ContextPtr& ctx) {
    if (auto ip = base::ipAddress::parse(s_.address)) return Endpoint{ip->unmap(), s_.port};
    if (e_.dns() == nullptr) return base::errorf("%s: a name needs the engine's DNS", s_.address);
    // Names resolve to IPv4, and just the first address is tried; front() needs resolve4 to give
    // at least one on success.
    auto ips = e_.dns()->resolve4(s_.address, ctx);
    if (!ips) return ips.error();
    return Endpoint{ips->front(), s_.port};
  }

  base::Result<std::unique_ptr<Stream>> request(std::unique_ptr<Stream> conn, const Target& t,
                                                const base::ContextPtr& ctx) {
    auto header = encodeRequest({s_.user, s_.flow, kCommandTcp, t});
    if (!header) return header.error();
    auto link = abortOnDone(ctx, *conn);
    base::Error e = conn->writeAll(*header);
    // Dropped before conn moves on, so a context that ends later no longer acts on the stream
    // handed out.
    link.reset();
    // Checked before e, so a write broken by cancellation reports the context's error. A context
    // that ended after a successful write fails the dial too.
    if (ctx->done()) return ctx->err();
    if (e) return e;
    std::unique_ptr<Stream> out = std::make_unique<ClientStream>(std::move(conn));
    // The request header is already written, so the padding covers just the payload.
    if (s_.flow == kFlowVision)
      out = std::make_unique<VisionStream>(std::move(out), s_.user, systemRandom());
    return out;
  }

  std::string interface_;
  VlessSettings s_;
  Engine& e_;
};

}  // namespace

void setRealityLayer(RealityLayer layer) {
  std::lock_guard lock(layerMu);
  realityLayer() = std::move(layer);
}

OutboundType outboundType() {
  OutboundType t;
  t.parse = parseSettings;
  t.create = [](const OutboundConfig& c, Engine& e) -> base::Result<std::unique_ptr<Outbound>> {
    // The cast holds because parse, set above, is what makes these settings.
    const auto& s = static_cast<const VlessSettings&>(*c.settings);
    if (s.reality && !currentRealityLayer())
      return base::errorf("outbound %q: %w", c.tag, errNoReality());
    return std::unique_ptr<Outbound>(
        std::make_unique<VlessOutbound>(c, static_cast<const VlessSettings&>(*c.settings), e));
  };
  return t;
}

void registerOutbound() {
  static std::once_flag once;
  std::call_once(once, [] { registerOutboundType("vless", outboundType()); });
}

}  // namespace tessaline::proxy::vless
