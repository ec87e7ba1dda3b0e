/*
 * build creates the log, the outbounds, the DNS and the inbounds in that order, and start then
 * sets the inbounds going. Connections ask route for an outbound and spawn for a thread. close
 * ends the shared context and the threads, and the destructor calls it too, so it can run twice.
 */
#include "platform/proxy/engine.h"

#include "base/format.h"
#include "platform/proxy/dns.h"
#include "platform/proxy/owner.h"

namespace tessaline::proxy {

Engine::Engine(Config config, Limits limits)
    : config_(std::move(config)), limits_(limits), pid_(currentProcessId()) {
  auto [ctx, cancel] = base::withCancel(base::background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Engine::~Engine() {
  close();
}

base::Error Engine::build() {
  auto log = Log::create(config_.log);
  if (!log) return log.error();
  log_ = std::move(*log);
  for (const OutboundConfig& o : config_.outbounds) {
    const OutboundType* type = findOutboundType(o.protocol);
    if (type == nullptr) return base::errorf("outbound %q: unknown protocol %q", o.tag, o.protocol);
    // dns() is still null while outbounds are created, so an outbound must fetch it later, when it
    // dials.
    auto made = type->create(o, *this);
    if (!made) return base::errorf("outbound %q: %w", o.tag, made.error());
    // The raw pointer stays valid after the move below, because moving a unique_ptr does not move
    // the object it owns.
    RoutedOutbound r{made->get(), o.tag, nullptr, nullptr};
    if (config_.stats.enabled && !o.tag.empty()) {
      if (config_.stats.outboundUplink) r.uplink = stats_.counter(outboundCounterName(o.tag, true));
      if (config_.stats.outboundDownlink)
        r.downlink = stats_.counter(outboundCounterName(o.tag, false));
    }
    routed_.push_back(r);
    outbounds_.push_back(std::move(*made));
  }
  auto dns = Dns::create(config_, *this);
  if (!dns) return dns.error();
  dns_ = std::move(*dns);
  for (const InboundConfig& in : config_.inbounds) {
    base::Result<std::unique_ptr<Inbound>> made = base::newError("unknown inbound protocol");
    if (in.protocol == "socks") made = makeSocksInbound(in, *this);
    if (in.protocol == "tun") made = makeTunInbound(in, *this);
    if (!made) return base::errorf("inbound %q: %w", in.tag, made.error());
    inbounds_.push_back(std::move(*made));
  }
  return {};
}

base::Error Engine::start() {
  if (ctx_->done()) return base::newError("instance is closed");
  for (size_t i = 0; i < inbounds_.size(); ++i) {
    if (base::Error e = inbounds_[i]->start())
      return base::errorf("inbound %q: %w", config_.inbounds[i].tag, e);
  }
  return {};
}

base::Error Engine::close() {
  // Cancelling comes first so that work waiting on the context can end before the threads are
  // joined. The inbounds go last, as those threads may still use them.
  cancel_();
  workers_.close();
  inbounds_.clear();
  return {};
}

RoutedOutbound Engine::route(const RouteQuery& q) {
  if (config_.routing) {
    // A matching rule is final: if its tag names no outbound, the result is empty and does not
    // fall back to the first outbound.
    if (auto i = matchRule(config_.routing->rules, q))
      return outbound(config_.routing->rules[*i].outboundTag);
  }
  return routed_.empty() ? RoutedOutbound{} : routed_.front();
}

RoutedOutbound Engine::outbound(const std::string& tag) {
  for (const RoutedOutbound& r : routed_) {
    if (r.tag == tag) return r;
  }
  return {};
}

bool Engine::spawn(std::function<void()> fn) {
  return workers_.run(std::move(fn));
}

}  // namespace tessaline::proxy
