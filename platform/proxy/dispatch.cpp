/*
 * A connection is turned into a route query, the engine picks an outbound for it, and one template
 * runs either the stream or the datagram dial and logs the outcome. relay then joins two streams
 * with one copy on an engine thread and one on the caller's, and returns when both have stopped.
 */
#include "platform/proxy/dispatch.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace tessaline::proxy {
namespace {

void copy(Stream& from, Stream& to, std::atomic<uint64_t>* counter, Stream& other) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) {
      // End of input is passed on as a half-close, so the opposite direction can go on. A failed
      // read also aborts the other end, which is the one the opposite copy reads from.
      if (!n) other.abort();
      to.closeWrite();
      return;
    }
    // Counted first: a peer that has the bytes finds them counted.
    if (counter) counter->fetch_add(*n, std::memory_order_relaxed);
    if (to.writeAll({buf.data(), *n})) {
      from.abort();
      return;
    }
  }
}

std::string describe(const Connection& c) {
  return base::sprintf("%s:%s:%d", c.udp ? "udp" : "tcp", c.target.host, c.target.port);
}

template <class Dialed, class F>
base::Result<Dialed> dialWith(Engine& e, const Connection& c, const base::ContextPtr& conn,
                              F dial) {
  RoutedOutbound via = e.route(routeQuery(c));
  if (via.outbound == nullptr) {
    e.log().access({c.source.String(), describe(c), c.inboundTag, "", false, "no outbound"});
    return base::newError("no outbound for " + describe(c));
  }
  auto [ctx, cancel] = base::withTimeout(conn, e.limits().dial);
  auto made = dial(*via.outbound, ctx);
  // The context is cancelled as soon as the dial returns, even on success, so what was dialed must
  // not depend on ctx staying alive.
  cancel();
  if (!made) {
    e.log().access(
        {c.source.String(), describe(c), c.inboundTag, via.tag, false, made.error().message()});
    return base::errorf("outbound %q: %w", via.tag, made.error());
  }
  e.log().access({c.source.String(), describe(c), c.inboundTag, via.tag, true, ""});
  return Dialed{std::move(*made), via};
}

}  // namespace

RouteQuery routeQuery(const Connection& c) {
  RouteQuery q;
  q.inboundTag = c.inboundTag;
  q.port = c.target.port;
  if (!base::ipAddress::parse(c.target.host)) q.domain = base::toLowerASCII(c.target.host);
  q.processPath = c.processPath;
  return q;
}

base::Result<DialedStream> dialRouted(Engine& e, const Connection& c,
                                      const base::ContextPtr& conn) {
  return dialWith<DialedStream>(
      e, c, conn, [&](Outbound& o, const base::ContextPtr& ctx) { return o.dial(c.target, ctx); });
}

base::Result<DialedDatagrams> dialRoutedUdp(Engine& e, const Connection& c,
                                            const base::ContextPtr& conn) {
  return dialWith<DialedDatagrams>(e, c, conn, [&](Outbound& o, const base::ContextPtr& ctx) {
    return o.dialUdp(c.target, ctx);
  });
}

void relay(Engine& e, Stream& client, Stream& remote, const RoutedOutbound& via) {
  std::mutex mu;
  std::condition_variable cv;
  bool downDone = false;
  // The lambda refers to locals of this frame, so relay must not return before downDone is set.
  bool started = e.spawn([&] {
    copy(remote, client, via.downlink, client);
    // Notified under the lock: once the flag is seen, this frame may end.
    std::lock_guard lock(mu);
    downDone = true;
    cv.notify_one();
  });
  if (!started) {
    client.abort();
    remote.abort();
    return;
  }
  copy(client, remote, via.uplink, remote);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return downDone; });
}

}  // namespace tessaline::proxy
