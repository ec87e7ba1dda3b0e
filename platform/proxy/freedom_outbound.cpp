// The "freedom" outbound: connections straight from this host, optionally
// through one interface alone.
#include <optional>

#include "base/format.h"
#include "platform/proxy/dns.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/interface_index.h"
#include "platform/proxy/json_reader.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/udp_session.h"

namespace tessaline::proxy {
namespace {

struct FreedomSettings : OutboundSettings {
  bool useIPv4 = false;
};

// Dials targets from this host's own sockets. endpoint settles the address and ifIndex the
// interface before a socket is made, so a failure in either ends the dial early. The engine is
// held by reference and must outlive this object.
class Freedom final : public Outbound {
 public:
  Freedom(const OutboundConfig& c, const FreedomSettings& s, Engine& e)
      : useIPv4_(s.useIPv4), e_(e) {
    if (!c.interface.empty()) interface_.emplace(c.interface);
  }

  base::Result<std::unique_ptr<Stream>> dial(const Target& t,
                                             const base::ContextPtr& ctx) override {
    auto to = endpoint(t, ctx);
    if (!to) return to.error();
    auto index = ifIndex();
    if (!index) return index.error();
    auto s = connectTcp(*to, *index, ctx);
    // The adapter may have come back under a new index since it was kept:
    // once more through the index the host gives now.
    if (!s && interface_ && interface_->failed(*index) && !ctx->done()) {
      // Only a different index is worth a second attempt, since the same one would repeat the
      // connect that just failed. If the new lookup fails, the first connect's error is the one
      // returned.
      auto now = ifIndex();
      if (now && *now != *index) s = connectTcp(*to, *now, ctx);
    }
    if (!s) return s.error();
    return std::unique_ptr<Stream>(std::make_unique<SocketStream>(std::move(*s)));
  }

  base::Result<std::unique_ptr<Datagrams>> dialUdp(const Target& t,
                                                   const base::ContextPtr& ctx) override {
    auto to = endpoint(t, ctx);
    if (!to) return to.error();
    auto index = ifIndex();
    if (!index) return index.error();
    auto d = connectUdp(*to, *index);
    // The failed index is reported to interface_, but unlike dial this call makes no second
    // attempt.
    if (!d && interface_) interface_->failed(*index);
    return d;
  }

 private:
  base::Result<uint32_t> ifIndex() {
    // Index 0 stands for no chosen interface and leaves the route to the host.
    if (!interface_) return uint32_t{0};
    return interface_->get();
  }

  base::Result<Endpoint> endpoint(const Target& t, const base::ContextPtr& ctx) {
    if (auto ip = base::ipAddress::parse(t.host)) {
      if (useIPv4_ && !ip->unmap().is4()) return base::errorf("%s: not an IPv4 address", t.host);
      return Endpoint{ip->unmap(), t.port};
    }
    if (e_.dns() == nullptr) return base::newError("no DNS");
    // Names are resolved to IPv4 under either strategy, so useIPv4_ makes a difference for literal
    // addresses alone.
    auto ips = e_.dns()->resolve4(t.host, ctx);
    if (!ips) return ips.error();
    return Endpoint{ips->front(), t.port};
  }

  std::optional<InterfaceIndex> interface_;  // none: the host's choice
  bool useIPv4_;
  Engine& e_;
};

}  // namespace

OutboundType freedomOutboundType() {
  OutboundType t;
  t.parse = [](const nlohmann::json& settings, const nlohmann::json& stream,
               const std::string& path) -> base::Result<std::shared_ptr<const OutboundSettings>> {
    std::string sp = jr::member(path, "settings");
    if (base::Error e = jr::object(settings, sp, {"targetStrategy"})) return e;
    if (base::Error e = jr::object(stream, jr::member(path, "streamSettings"), {})) return e;
    // The default has to be in place before jr::text runs, as the check below accepts nothing but
    // the two known strategies.
    std::string strategy = "AsIs";
    if (base::Error e = jr::text(settings, "targetStrategy", sp, strategy)) return e;
    if (strategy != "AsIs" && strategy != "UseIPv4")
      return jr::fail(jr::member(sp, "targetStrategy"), "must be \"AsIs\" or \"UseIPv4\"");
    auto s = std::make_shared<FreedomSettings>();
    s->useIPv4 = strategy == "UseIPv4";
    return std::shared_ptr<const OutboundSettings>(s);
  };
  t.create = [](const OutboundConfig& c, Engine& e) -> base::Result<std::unique_ptr<Outbound>> {
    // The cast relies on c.settings being the object that this type's own parse made.
    return std::unique_ptr<Outbound>(
        std::make_unique<Freedom>(c, static_cast<const FreedomSettings&>(*c.settings), e));
  };
  return t;
}

}  // namespace tessaline::proxy
