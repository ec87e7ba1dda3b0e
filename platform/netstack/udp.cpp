// UDP sockets: dialled (connected) ones and the forwarder's 4-tuple flows.
#include <algorithm>

#include "platform/netstack/core.h"

namespace netstack::detail {
namespace {

// Both limits hold at once, so small datagrams hit the count and larger ones the bytes: at 1200
// bytes each, 873 fit (1,047,600 of 1,048,576) and the next is dropped.
constexpr size_t kMaxQueuedDatagrams = 1024;
constexpr size_t kMaxQueuedBytes = 1 << 20;

}  // namespace

UdpEndpoint::UdpEndpoint(Core& c, FourTuple t, bool f) : core(c), tuple(t), flow(f) {
  lastActivity = Clock::now();
}

void UdpEndpoint::deliver(std::span<const uint8_t> data) {
  if (closed) return;
  lastActivity = Clock::now();
  // The newcomer is dropped and the older datagrams stay. lastActivity has already moved, so even
  // dropped traffic keeps a flow from expiring.
  if (queue.size() >= kMaxQueuedDatagrams || queued + data.size() > kMaxQueuedBytes) {
    ++core.st.droppedIn;
    return;
  }
  queue.emplace_back(data.begin(), data.end());
  queued += data.size();
  readable();
}

void UdpEndpoint::readable() {
  readCv.notify_all();
  if (onReadable) onReadable();
}

void UdpEndpoint::onTimer(TimePoint now) {
  if (closed || !flow || !core.opts.forwarder) return;
  auto idle = core.opts.forwarder->udpIdleTimeout;
  // Traffic only moves lastActivity; the timer looks at it when it comes due.
  if (now - lastActivity >= idle) {
    close(errFlowExpired());
  } else {
    // Re-arms from the last traffic, not from now: with a 60 s idle limit, a timer due at 60 s and
    // traffic at 50 s, the next check falls at 110 s.
    core.schedule(shared_from_this(), lastActivity + idle);
  }
}

// The first close wins, and later calls leave closedErr alone. The queue is kept so that Read can
// still drain it.
void UdpEndpoint::close(const base::Error& why) {
  if (closed) return;
  closed = true;
  closedErr = why;
  if (scheduled != TimePoint::max()) core.schedule(shared_from_this(), TimePoint::max());
  core.removeUdp(*this);
  // Wakes blocked readers to see the closure. UdpConn::Close holds core_->mu here, so onReadable
  // then runs under that lock.
  readable();
}

class UdpConn : public Conn {
 public:
  UdpConn(std::shared_ptr<Core> core, std::shared_ptr<UdpEndpoint> ep)
      : core_(std::move(core)), ep_(std::move(ep)) {}
  ~UdpConn() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(core_->mu);
    for (;;) {
      if (faceClosed_) return errClosed();
      // Queued data comes before errors, closure and the deadline, so datagrams received before a
      // flow expired are still returned.
      if (!ep_->queue.empty()) {
        auto d = std::move(ep_->queue.front());
        ep_->queue.pop_front();
        ep_->queued -= d.size();
        // One read consumes one whole datagram: a 100-byte buffer gets 100 bytes of a 300-byte
        // datagram and the other 200 are lost.
        size_t n = std::min(buf.size(), d.size());
        std::copy_n(d.begin(), n, buf.begin());
        return n;
      }
      if (ep_->pendingErr) {
        auto e = ep_->pendingErr;
        ep_->pendingErr = {};
        return e;
      }
      if (ep_->closed) return ep_->closedErr;
      // Fetched again on each pass, since a setter may have changed it during the wait.
      auto dl = ep_->readDeadline;
      if (dl != kNoDeadline && Clock::now() >= dl) return errTimeout();
      if (dl == kNoDeadline) {
        ep_->readCv.wait(lock);
      } else {
        ep_->readCv.wait_until(lock, dl);
      }
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    // With standard header sizes this is 65507 bytes over IPv4, whose 16-bit length counts its own
    // 20-byte header, and 65527 over IPv6.
    size_t limit = 65535 - kUdpHeaderLen - (ep_->tuple.local.addr.is6() ? 0 : kIpv4HeaderLen);
    if (data.size() > limit) return base::newError("message too long");
    auto pkts = buildUdpPackets(ep_->tuple.local, ep_->tuple.remote, data, core_->opts.mtu);
    std::lock_guard lock(core_->mu);
    if (faceClosed_) return errClosed();
    if (ep_->closed) return ep_->closedErr;
    if (ep_->writeDeadline != kNoDeadline && Clock::now() >= ep_->writeDeadline) {
      return errTimeout();
    }
    for (auto& p : pkts) core_->emit(std::move(p));
    ep_->lastActivity = Clock::now();
    return data.size();
  }

  base::Error Close() override {
    std::lock_guard lock(core_->mu);
    if (faceClosed_) return errClosed();
    faceClosed_ = true;
    ep_->close(errClosed());
    return {};
  }

  base::Error CloseWrite() override { return base::newError("udp sockets cannot half-close"); }

  void SetDeadline(TimePoint t) override {
    std::lock_guard lock(core_->mu);
    ep_->readDeadline = ep_->writeDeadline = t;
    ep_->readCv.notify_all();
  }
  void SetReadDeadline(TimePoint t) override {
    std::lock_guard lock(core_->mu);
    ep_->readDeadline = t;
    ep_->readCv.notify_all();
  }
  void SetWriteDeadline(TimePoint t) override {
    std::lock_guard lock(core_->mu);
    // Needs no wake-up, because Write checks its deadline once and never waits on readCv.
    ep_->writeDeadline = t;
  }
  bool SetReadNotify(std::function<void()> fn) override {
    std::lock_guard lock(core_->mu);
    ep_->onReadable = std::move(fn);
    return true;
  }
  Endpoint LocalAddr() const override { return ep_->tuple.local; }
  Endpoint RemoteAddr() const override { return ep_->tuple.remote; }
  std::string Network() const override { return "udp"; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<UdpEndpoint> ep_;
  // Separate from ep_->closed: an expired endpoint can still be drained, whereas Read fails at
  // once after Close.
  bool faceClosed_ = false;
};

std::shared_ptr<Conn> makeUdpConn(std::shared_ptr<Core> core, std::shared_ptr<UdpEndpoint> ep) {
  return std::make_shared<UdpConn>(std::move(core), std::move(ep));
}

}  // namespace netstack::detail
