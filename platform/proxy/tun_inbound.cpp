// The "tun" inbound: packets of the device run through a user-space stack in
// forwarder mode, so each TCP connection and UDP flow the host's programs
// open through the adapter becomes a routed connection of the engine.
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/proxy/conn_stream.h"
#include "platform/proxy/dispatch.h"
#include "platform/proxy/dns.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/owner.h"
#include "platform/proxy/tun_device.h"
#include "platform/proxy/tun_sniff.h"
#include "platform/proxy/udp_flows.h"

namespace tessaline::proxy {
namespace {

Endpoint endpointOf(const netstack::Endpoint& e) {
  return {e.addr.unmap(), e.port};
}

// Two pump threads move packets between device and stack, and the stack calls hand() for each new
// connection or flow. open() must succeed before start(), which relies on device_ and stack_ being
// set.
class TunInbound final : public Inbound {
 public:
  TunInbound(const InboundConfig& c, Engine& e) : c_(c), e_(e), sniffers_(sniffersOf(c.sniffing)) {}

  ~TunInbound() override {
    // The callback captures this and reaches device_, so it is dropped before teardown begins.
    link_.reset();
    shutdown();
  }

  base::Error open() {
    auto device = openTunDevice(c_.tunName, c_.mtu);
    if (!device) return base::errorf("opening adapter %q: %w", c_.tunName, device.error());
    device_ = std::move(*device);
    netstack::Options o;
    o.mtu = c_.mtu;
    netstack::ForwarderOptions f;
    f.tcp = [this](std::shared_ptr<netstack::Conn> conn) { hand(std::move(conn), false); };
    f.udp = [this](std::shared_ptr<netstack::Conn> conn) { hand(std::move(conn), true); };
    f.udpIdleTimeout = e_.limits().udpIdle;
    o.forwarder = std::move(f);
    auto stack = netstack::Stack::create(std::move(o));
    if (!stack) return base::errorf("network stack: %w", stack.error());
    stack_ = std::move(*stack);
    return {};
  }

  base::Error start() override {
    // Closing the device ends the inbound pump, which then closes the stack.
    link_ = e_.context()->onDone([this] { (void)device_->Close(); });
    // Without it each flow is relayed on threads of its own.
    flows_ = UdpFlows::start(e_);
    if (!e_.spawn([this] { deviceToStack(); }) || !e_.spawn([this] { stackToDevice(); }))
      return base::newError("instance is closed");
    return {};
  }

 private:
  // Copes with a half-opened object: open() can fail with device_ set and stack_ still null.
  void shutdown() {
    if (device_) (void)device_->Close();
    if (stack_) (void)stack_->Close();
  }

  void deviceToStack() {
    pump(*device_, *stack_, device_->BatchSize());
    (void)stack_->Close();
  }

  void stackToDevice() {
    pump(*stack_, *device_, stack_->BatchSize());
    (void)device_->Close();
  }

  // Moves batches one way until the context ends or a read or write fails. The caller then closes
  // the side written to, which is the one the opposite pump reads from, so that pump stops too.
  void pump(netstack::TunDevice& from, netstack::TunDevice& to, size_t batch) {
    size_t size = from.MTU() + 64;
    // A batch size of 0 still gets one buffer.
    std::vector<std::vector<uint8_t>> store(std::max<size_t>(batch, 1), std::vector<uint8_t>(size));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(bufs.size());
    while (!e_.context()->done()) {
      auto n = from.Read(bufs, sizes, 0);
      if (!n) return;
      if (*n == 0) continue;
      // The far side may keep our buffers whole, leaving others to read into.
      if (!to.WriteOwned(std::span(store).first(*n), std::span(sizes).first(*n), 0, {})) return;
      // A span keeps pointing at the old allocation once its vector has been replaced. With 3
      // packets in a batch of 8, entries 0 to 2 are renewed and 3 to 7 are still valid.
      for (size_t i = 0; i < *n; ++i) bufs[i] = std::span(store[i]);
    }
  }

  // On the stack's dispatch thread: hand the connection to a thread of its own.
  void hand(std::shared_ptr<netstack::Conn> conn, bool udp) {
    // conn is moved into the task, so this second reference is what closes the connection when the
    // spawn is refused.
    auto raw = conn;
    bool spawned = e_.spawn([this, conn = std::move(conn), udp]() mutable {
      if (udp) {
        serveUdp(std::move(conn));
      } else {
        serveTcp(std::move(conn));
      }
    });
    if (!spawned) (void)raw->Close();
  }

  // The stack plays the destination, so the program's own address is the remote end and the
  // address it dialled is the local one.
  Connection connectionOf(const netstack::Conn& conn, bool udp) const {
    Endpoint src = endpointOf(conn.RemoteAddr());
    Endpoint dst = endpointOf(conn.LocalAddr());
    Connection c{c_.tag, src, {dst.ip.String(), dst.port}, udp, {}};
    // The owner is looked up only when this is called. It captures the endpoints by value and does
    // not hold conn. UDP is matched by source alone, TCP by both ends; a failed lookup gives no
    // path.
    c.processPath = [src, dst, udp]() -> std::optional<std::string> {
      std::optional<uint32_t> pid;
      if (udp) {
        if (auto owner = udpOwner(src); owner.ok()) pid = *owner;
      } else if (auto owner = tcpConnectionOwner(src, dst); owner.ok()) {
        pid = *owner;
      }
      return pid ? processImagePath(*pid) : std::nullopt;
    };
    return c;
  }

  void serveTcp(std::shared_ptr<netstack::Conn> conn) {
    auto [ctx, cancel] = base::withCancel(e_.context());
    ConnStream client(conn);
    // Declared after client, so it is released before client is destroyed.
    auto clientLink = abortOnDone(ctx, client);
    Connection c = connectionOf(*conn, false);
    auto ip = base::ipAddress::parse(c.target.host);
    FirstBytes first;
    // A fake address already stands for a name, so sniffing is skipped and first stays empty.
    if (auto fake = fakeDestination(e_.dns(), sniffers_, *ip)) {
      c.target.host = *fake;
    } else {
      first = sniffStream(*conn, sniffers_, e_.limits().sniff);
      if (first.name) c.target.host = *first.name;
    }
    auto dialed = dialRouted(e_, c, ctx);
    if (!dialed) {
      client.abort();
      cancel();
      return;
    }
    auto remoteLink = abortOnDone(ctx, *dialed->stream);
    // Bytes read while sniffing are gone from conn, so they must go out before relay() starts.
    // They are counted as uplink here because relay() does not see them.
    if (!first.bytes.empty()) {
      if (dialed->stream->writeAll(first.bytes)) {
        client.abort();
        cancel();
        return;
      }
      if (dialed->via.uplink)
        dialed->via.uplink->fetch_add(first.bytes.size(), std::memory_order_relaxed);
    }
    relay(e_, client, *dialed->stream, dialed->via);
    client.abort();
    cancel();
  }

  // Serves a new UDP flow: the first datagram may supply the name and is sent on before the flow
  // goes to the shared thread or, failing that, is relayed on this one.
  void serveUdp(std::shared_ptr<netstack::Conn> conn) {
    auto [ctx, cancel] = base::withCancel(e_.context());
    ConnDatagrams client(conn);
    auto clientLink = abortOnDone(ctx, client);
    // A UDP length field cannot exceed 65535, so no datagram is cut short.
    std::vector<uint8_t> first(65535);
    auto n = conn->Read(first);
    if (!n) {
      cancel();
      return;
    }
    first.resize(*n);
    Connection c = connectionOf(*conn, true);
    auto ip = base::ipAddress::parse(c.target.host);
    if (auto fake = fakeDestination(e_.dns(), sniffers_, *ip)) {
      c.target.host = *fake;
    } else if (auto name = sniffDatagram(first, sniffers_)) {
      c.target.host = *name;
    }
    auto dialed = dialRoutedUdp(e_, c, ctx);
    if (!dialed) {
      client.abort();
      cancel();
      return;
    }
    // send() yields an error, so a true value here means failure.
    if (dialed->session->send(first)) {
      client.abort();
      cancel();
      return;
    }
    if (dialed->via.uplink) dialed->via.uplink->fetch_add(first.size(), std::memory_order_relaxed);
    // Once adopted, the flow is no longer this thread's to close.
    clientLink.reset();
    // With the link gone, the cancel() below does not abort the adopted client.
    if (flows_ && flows_->adopt(conn, dialed->session, dialed->via)) {
      cancel();
      return;
    }
    // Not adopted, so client and session are still ours and both are tied to ctx while this thread
    // relays.
    clientLink = abortOnDone(ctx, client);
    auto remoteLink = abortOnDone(ctx, *dialed->session);
    relayDatagrams(client, *dialed->session, dialed->via);
    client.abort();
    cancel();
  }

  // Until the flow expires or either side fails.
  static void relayDatagrams(ConnDatagrams& client, Datagrams& remote, const RoutedOutbound& via) {
    // One thread per direction. Whichever stops first aborts the side the other one reads from, so
    // a waiting recv() returns and join() can finish.
    std::thread down([&] {
      std::vector<uint8_t> buf(65535);
      for (;;) {
        auto n = remote.recv(buf);
        if (!n || client.send({buf.data(), *n})) break;
        if (via.downlink) via.downlink->fetch_add(*n, std::memory_order_relaxed);
      }
      client.abort();
    });
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto n = client.recv(buf);
      if (!n || remote.send({buf.data(), *n})) break;
      if (via.uplink) via.uplink->fetch_add(*n, std::memory_order_relaxed);
    }
    remote.abort();
    down.join();
  }

  InboundConfig c_;
  // Held by reference, so the engine must outlive the inbound.
  Engine& e_;
  Sniffers sniffers_;
  std::shared_ptr<netstack::TunDevice> device_;
  std::shared_ptr<netstack::Stack> stack_;
  std::shared_ptr<void> link_;
  std::shared_ptr<UdpFlows> flows_;
};

}  // namespace

// Opens device and stack up front, so the caller gets either an inbound ready for start() or the
// error. On failure the destructor closes whatever open() had obtained.
base::Result<std::unique_ptr<Inbound>> makeTunInbound(const InboundConfig& c, Engine& e) {
  auto in = std::make_unique<TunInbound>(c, e);
  if (base::Error err = in->open()) return err;
  return std::unique_ptr<Inbound>(std::move(in));
}

}  // namespace tessaline::proxy
