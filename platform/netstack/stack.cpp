#include "platform/netstack/stack.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "platform/netstack/byte_order.h"
#include "platform/netstack/checksum.h"
#include "platform/netstack/core.h"
#include "platform/netstack/dns.h"
#include "platform/netstack/flow_numbers.h"

namespace netstack {

const base::Error& errClosed() {
  static const base::Error e = base::newError("use of closed network connection");
  return e;
}
const base::Error& errTimeout() {
  static const base::Error e = base::newError("i/o timeout");
  return e;
}
const base::Error& errConnectionRefused() {
  static const base::Error e = base::newError("connection refused");
  return e;
}
const base::Error& errConnectionReset() {
  static const base::Error e = base::newError("connection reset by peer");
  return e;
}
const base::Error& errConnectionTimedOut() {
  static const base::Error e = base::newError("connection timed out");
  return e;
}
const base::Error& errFlowExpired() {
  static const base::Error e = base::newError("udp flow expired");
  return e;
}

namespace detail {
namespace {

// Where an ICMP error's quoted packet came from and went to.
struct Quoted {
  uint8_t proto = 0;
  Endpoint src, dst;
  std::optional<uint32_t> tcpSeq;  // when the quote reaches that far
};

bool parseQuoted(bool v6, std::span<const uint8_t> q, Quoted& out) {
  if (!v6) {
    if (q.size() < kIpv4HeaderLen || (q[0] >> 4) != 4) return false;
    size_t ihl = size_t(q[0] & 0x0f) * 4;
    if (ihl < kIpv4HeaderLen || q.size() < ihl + 4) return false;
    out.proto = q[9];
    out.src = {ipFromWire4(q.data() + 12), get16(q.data() + ihl)};
    out.dst = {ipFromWire4(q.data() + 16), get16(q.data() + ihl + 2)};
    if (q.size() >= ihl + 8) out.tcpSeq = get32(q.data() + ihl + 4);
    return true;
  }
  if (q.size() < kIpv6HeaderLen + 4 || (q[0] >> 4) != 6) return false;
  out.proto = q[6];
  out.src = {ipFromWire6(q.data() + 8), get16(q.data() + 40)};
  out.dst = {ipFromWire6(q.data() + 24), get16(q.data() + 42)};
  if (q.size() >= kIpv6HeaderLen + 8) out.tcpSeq = get32(q.data() + 44);
  return true;
}

}  // namespace

Core::Core(Options o, std::shared_ptr<Shared> sh, size_t index, size_t count)
    : opts(std::move(o)), shared(std::move(sh)), shardIndex(index), shardCount(count) {
  budget.limit = opts.memoryBudget;
  for (auto& a : opts.localAddresses) a = a.unmap();
  for (auto& a : opts.dnsServers) a = a.unmap();
}

void Core::start() {
  timerThread = std::thread([this] { timerLoop(); });
  inputThread = std::thread([this] { inputLoop(); });
}

void Core::shutdown() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    auto tcps = tcp;
    for (auto& [k, ep] : tcps) ep->abort(errClosed(), false);
    auto udps = udp;
    for (auto& [k, ep] : udps) ep->close(errClosed());
    timers.clear();
    outBatch.clear();
    jobs.clear();
    jobsOutlived = false;
    placedJobs = 0;
    {
      std::lock_guard outLock(outMu);
      // Places taken by segments still being built are gone: they are dropped.
      outHead += out.size();
      out.clear();
      outCount.store(0, std::memory_order_relaxed);
    }
    needAck.clear();
    timerCv.notify_all();
  }
  shared->signalOut();
  closeInput();
  if (timerThread.joinable() && timerThread.get_id() != std::this_thread::get_id()) {
    timerThread.join();
  }
}

size_t Core::mssFor(bool v6) const {
  size_t hdr = (v6 ? kIpv6HeaderLen : kIpv4HeaderLen) + kTcpHeaderLen;
  return std::max<size_t>(opts.mtu > hdr ? opts.mtu - hdr : 0, v6 ? 1220 : 536);
}

void Core::waitForQueue(const std::shared_ptr<TcpEndpoint>& ep) {
  if (ep->waitingForQueue) return;
  ep->waitingForQueue = true;
  queueWaiters.push_back(ep);
  // The reader may have emptied the queue before it could see this waiter:
  // one of the two sees the other (both sides are sequentially consistent).
  queueWaiting.store(true);
  if (outCount.load() <= opts.outboundQueue / 2) signalDrained();
}

void Core::queueDrained() {
  if (queueWaiters.empty() || outCount.load(std::memory_order_relaxed) > opts.outboundQueue / 2) {
    return;
  }
  auto waiters = std::move(queueWaiters);
  queueWaiters.clear();
  queueWaiting.store(false, std::memory_order_release);
  for (auto& w : waiters) {
    auto ep = w.lock();
    if (!ep) continue;
    ep->waitingForQueue = false;
    ep->trySend();
  }
}

void Core::waitForMemory(const std::shared_ptr<TcpEndpoint>& ep) {
  memoryWaiters.push_back(ep);
}

void Core::releaseMemory() {
  if (memoryWaiters.empty() || budget.room() == 0) return;
  auto waiters = std::move(memoryWaiters);
  memoryWaiters.clear();
  for (auto& w : waiters) {
    if (auto ep = w.lock()) ep->writeCv.notify_all();
  }
}

void Core::schedule(const std::shared_ptr<TimerClient>& t, TimePoint when) {
  if (t->scheduled == when) return;
  if (t->scheduled != TimePoint::max()) timers.erase({t->scheduled, t});
  t->scheduled = when;
  if (when == TimePoint::max() || closed) {
    t->scheduled = TimePoint::max();
    return;
  }
  bool earliest = timers.empty() || when < timers.begin()->first;
  timers.emplace(when, t);
  if (earliest) timerCv.notify_one();
}

void Core::timerLoop() {
  std::unique_lock lock(mu);
  while (!closed) {
    if (timers.empty()) {
      timerCv.wait(lock);
      continue;
    }
    auto first = timers.begin();
    auto now = Clock::now();
    if (now < first->first) {
      // A copy: the entry may be gone by the time the wait looks at it again.
      TimePoint when = first->first;
      timerCv.wait_until(lock, when);
      continue;
    }
    auto t = first->second;
    timers.erase(first);
    t->scheduled = TimePoint::max();
    t->onTimer(now);
  }
}

void Core::dispatch(bool isTcp, std::shared_ptr<Conn> c) {
  shared->dispatch(isTcp, std::move(c));
}

bool Core::isLocal(const base::ipAddress& a) const {
  return std::find(opts.localAddresses.begin(), opts.localAddresses.end(), a) !=
         opts.localAddresses.end();
}

const base::ipAddress* Core::localFor(bool v6) const {
  for (auto& a : opts.localAddresses) {
    if (v6 ? a.is6() : a.is4()) return &a;
  }
  return nullptr;
}

uint16_t Core::pickPort(bool isTcp, const base::ipAddress& local, const Endpoint& remote) {
  constexpr uint32_t lo = 32768, span = 60999 - 32768 + 1;
  auto& numbers = flowNumbers();
  uint32_t start = numbers.portStart(local, remote) % span;
  for (uint32_t i = 0; i < span; ++i) {
    uint16_t port = uint16_t(lo + (start + i) % span);
    FourTuple key{{local, port}, remote};
    if (shardOf(key, shardCount) != shardIndex) continue;
    if (isTcp ? !tcp.count(key) : !udp.count(key)) {
      numbers.portsPassed(i + 1);
      return port;
    }
  }
  return 0;
}

void Core::removeTcp(TcpEndpoint& ep) {
  auto it = tcp.find(ep.tuple);
  if (it != tcp.end() && it->second.get() == &ep) tcp.erase(it);
}

void Core::removeUdp(UdpEndpoint& ep) {
  auto it = udp.find(ep.tuple);
  if (it != udp.end() && it->second.get() == &ep) udp.erase(it);
}

void Core::input(const IpPacket& ip) {
  transport(ip, ip.payload);
}

void Core::flushAcks() {
  auto acks = std::move(needAck);
  needAck.clear();
  for (auto& ep : acks) ep->flushAck();
}

void Core::wake(std::vector<Wake>& w) {
  for (auto& [ep, reader, writer] : w) {
    if (reader) ep->readCv.notify_all();
    if (writer) ep->writeCv.notify_all();
  }
  w.clear();
}

void Core::transport(const IpPacket& ip, std::span<const uint8_t> payload) {
  switch (ip.proto) {
    case kProtoTcp:
      tcpInput(ip, payload);
      return;
    case kProtoUdp:
      udpInput(ip, payload);
      return;
    case kProtoIcmp:
    case kProtoIcmp6:
      icmpInput(ip, payload);
      return;
    default:
      ++st.droppedIn;
  }
}

void Core::sendReset(const IpPacket& ip, const TcpHeader& h) {
  TcpOut r;
  r.srcPort = h.dstPort;
  r.dstPort = h.srcPort;
  if (h.flags & kTcpAck) {
    r.seq = h.ack;
    r.flags = kTcpRst;
  } else {
    r.ack = h.seq + uint32_t(h.payload.size()) + ((h.flags & kTcpSyn) ? 1 : 0) +
            ((h.flags & kTcpFin) ? 1 : 0);
    r.flags = kTcpRst | kTcpAck;
  }
  emit(buildTcpPacket(ip.dst, ip.src, r));
}

void Core::tcpInput(const IpPacket& ip, std::span<const uint8_t> seg) {
  TcpHeader h;
  if (!parseTcp(ip.src, ip.dst, seg, h, !ip.checksumTrusted) || h.srcPort == 0 || h.dstPort == 0) {
    ++st.droppedIn;
    return;
  }
  FourTuple key{{ip.dst, h.dstPort}, {ip.src, h.srcPort}};
  if (auto it = tcp.find(key); it != tcp.end()) {
    auto ep = it->second;
    bool reopen = ep->state == TcpState::timeWait && (h.flags & (kTcpSyn | kTcpAck)) == kTcpSyn &&
                  seqGt(h.seq, ep->rcvNxt);
    if (!reopen) {
      ep->segment(h);
      return;
    }
    ep->abort(base::Error(), false);
  }
  if (h.flags & kTcpRst) return;
  if ((h.flags & (kTcpSyn | kTcpAck | kTcpFin)) == kTcpSyn && opts.forwarder &&
      opts.forwarder->tcp) {
    if (pendingTcp >= opts.forwarder->maxPendingTcp) {
      sendCookie(key, h);
      return;
    }
    auto ep = std::make_shared<TcpEndpoint>(*this, key, true);
    tcp.emplace(key, ep);
    ++st.tcpConnections;
    ep->acceptSyn(h);
    return;
  }
  if ((h.flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpAck && opts.forwarder &&
      opts.forwarder->tcp && acceptCookie(key, h)) {
    return;
  }
  sendReset(ip, h);
}

namespace {
uint64_t cookieClock() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
}
}  // namespace

void Core::sendCookie(const FourTuple& key, const TcpHeader& h) {
  uint16_t mss = uint16_t(std::min<size_t>(h.mss ? h.mss : 536, mssFor(key.local.addr.is6())));
  TcpOut r;
  r.srcPort = key.local.port;
  r.dstPort = key.remote.port;
  r.seq = cookies.make(key.local, key.remote, h.seq, mss, cookieClock());
  r.ack = h.seq + 1;
  r.flags = kTcpSyn | kTcpAck;
  r.window = uint16_t(std::min<size_t>(opts.tcp.receiveBuffer, 65535));
  r.mss = uint16_t(mssFor(key.local.addr.is6()));
  // Stateless answers to outside input: a flood of them may be dropped.
  emit(buildTcpPacket(key.local.addr, key.remote.addr, r));
}

bool Core::acceptCookie(const FourTuple& key, const TcpHeader& h) {
  auto mss = cookies.check(key.local, key.remote, h.seq - 1, h.ack - 1, cookieClock());
  if (!mss) return false;
  auto ep = std::make_shared<TcpEndpoint>(*this, key, true);
  tcp.emplace(key, ep);
  ++st.tcpConnections;
  ++st.synCookies;
  ep->acceptCookie(h, h.ack - 1, *mss);
  return true;
}

void Core::udpInput(const IpPacket& ip, std::span<const uint8_t> seg) {
  UdpHeader u;
  if (!parseUdp(ip.src, ip.dst, seg, u, !ip.checksumTrusted) || u.dstPort == 0) {
    ++st.droppedIn;
    return;
  }
  FourTuple key{{ip.dst, u.dstPort}, {ip.src, u.srcPort}};
  if (auto it = udp.find(key); it != udp.end()) {
    it->second->deliver(u.payload);
    return;
  }
  if (opts.forwarder && opts.forwarder->udp && u.srcPort != 0) {
    if (udp.size() >= opts.forwarder->maxUdpFlows) {
      ++st.droppedIn;
      return;
    }
    auto ep = std::make_shared<UdpEndpoint>(*this, key, true);
    udp.emplace(key, ep);
    ++st.udpSockets;
    ep->deliver(u.payload);
    schedule(ep, ep->lastActivity + opts.forwarder->udpIdleTimeout);
    dispatch(false, makeUdpConn(shared_from_this(), ep));
    return;
  }
  ++st.droppedIn;
  if (isLocal(ip.dst)) {
    icmpError(ip, kIcmpUnreachable, kIcmpCodePortUnreachable, kIcmp6Unreachable,
              kIcmp6CodePortUnreachable);
  }
}

void Core::icmpError(const IpPacket& about, uint8_t type4, uint8_t code4, uint8_t type6,
                     uint8_t code6) {
  if (about.fragment && about.fragOffset != 0) return;
  // Errors are rate-limited so that a flood of strays cannot turn into one of ours.
  auto now = Clock::now();
  icmpTokens =
      std::min(100.0, icmpTokens + std::chrono::duration<double>(now - icmpRefill).count() * 100);
  icmpRefill = now;
  if (icmpTokens < 1) return;
  icmpTokens -= 1;
  bool v6 = about.dst.is6();
  emit(buildIcmpError(about.dst, about, v6 ? type6 : type4, v6 ? code6 : code4));
}

void Core::icmpInput(const IpPacket& ip, std::span<const uint8_t> msg) {
  bool v6 = ip.dst.is6();
  if (msg.size() < 8 || (v6 ? ip.proto != kProtoIcmp6 : ip.proto != kProtoIcmp)) {
    ++st.droppedIn;
    return;
  }
  uint16_t sum = v6 ? transportChecksum(ip.src, ip.dst, kProtoIcmp6, msg.data(), msg.size())
                    : checksumFold(checksumAdd(0, msg.data(), msg.size()));
  if (sum != 0 && !ip.checksumTrusted) {
    ++st.droppedIn;
    return;
  }
  uint8_t type = msg[0], code = msg[1];
  if (type == (v6 ? kIcmp6Echo : kIcmpEcho)) {
    if (isLocal(ip.dst)) {
      IpPacket req = ip;
      req.payload = msg;
      emit(buildEchoReply(req));
    }
    return;
  }
  bool unreachable = type == (v6 ? kIcmp6Unreachable : kIcmpUnreachable);
  bool tooBig =
      v6 ? type == kIcmp6PacketTooBig : (type == kIcmpUnreachable && code == kIcmpCodeFragNeeded);
  if (!unreachable && !tooBig) return;
  Quoted q;
  if (!parseQuoted(v6, msg.subspan(8), q) || q.src.addr.is6() != v6) return;
  FourTuple key{q.src, q.dst};
  if (q.proto == kProtoUdp) {
    auto it = udp.find(key);
    if (it == udp.end() || !unreachable) return;
    it->second->pendingErr = errConnectionRefused();
    it->second->readable();
    return;
  }
  if (q.proto != kProtoTcp) return;
  auto it = tcp.find(key);
  if (it == tcp.end()) return;
  auto ep = it->second;
  // Only a quote of a segment still unacknowledged is believed (RFC 5927 4.1):
  // an off-path sender cannot know that range.
  if (!q.tcpSeq || !seqGe(*q.tcpSeq, ep->sndUna) || !seqLt(*q.tcpSeq, ep->sndMax)) {
    ++st.droppedIn;
    return;
  }
  if (tooBig) {
    ep->reduceMss(v6 ? get32(msg.data() + 4) : get16(msg.data() + 6));
    return;
  }
  // Only a connection still opening gives up on an unreachable port.
  bool portGone = v6 ? code == kIcmp6CodePortUnreachable : code == kIcmpCodePortUnreachable;
  if (portGone && ep->state == TcpState::synSent) ep->abort(errConnectionRefused(), false);
}

}  // namespace detail

using detail::Core;
using detail::FourTuple;

namespace detail {
namespace {

// The shard of a whole packet: its flow's, or for an ICMP error the quoted flow's.
size_t routeOf(const IpPacket& ip, std::span<const uint8_t> payload, size_t count) {
  auto port = [&](size_t at) { return uint16_t(payload[at] << 8 | payload[at + 1]); };
  switch (ip.proto) {
    case kProtoTcp:
    case kProtoUdp:
      if (payload.size() < 4) return 0;
      return shardOf(FourTuple{{ip.dst, port(2)}, {ip.src, port(0)}}, count);
    case kProtoIcmp:
    case kProtoIcmp6: {
      bool v6 = ip.proto == kProtoIcmp6;
      Quoted q;
      if (payload.size() >= 8 && payload[0] != (v6 ? kIcmp6Echo : kIcmpEcho) &&
          parseQuoted(v6, payload.subspan(8), q)) {
        return shardOf(FourTuple{q.src, q.dst}, count);
      }
      return shardOf(FourTuple{{ip.dst, 0}, {ip.src, 0}}, count);
    }
    default:
      return 0;
  }
}

}  // namespace
}  // namespace detail

Stack::Stack(std::vector<std::shared_ptr<Core>> shards, std::shared_ptr<detail::Shared> shared)
    : shards_(std::move(shards)), shared_(std::move(shared)) {}

Stack::~Stack() {
  Close();
}

base::Result<std::shared_ptr<Stack>> Stack::create(Options opts) {
  if (opts.localAddresses.empty() && !opts.forwarder) {
    return base::newError("netstack: no local address");
  }
  if (opts.mtu < 1280 || opts.mtu > 65535) {
    return base::errorf("netstack: MTU %d out of range", opts.mtu);
  }
  if (opts.batchSize == 0) opts.batchSize = 1;
  size_t n = opts.shards;
  if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  auto shared = std::make_shared<detail::Shared>(opts.forwarder);
  // Limits of the whole stack are split between the shards.
  Options each = opts;
  each.memoryBudget = std::max<size_t>(opts.memoryBudget / n, 1);
  if (each.forwarder) {
    each.forwarder->maxPendingTcp = std::max<size_t>(opts.forwarder->maxPendingTcp / n, 1);
    each.forwarder->maxUdpFlows = std::max<size_t>(opts.forwarder->maxUdpFlows / n, 1);
  }
  std::vector<std::shared_ptr<Core>> shards;
  for (size_t i = 0; i < n; ++i) shards.push_back(std::make_shared<Core>(each, shared, i, n));
  for (auto& c : shards) c->start();
  shared->start(shared);
  return std::make_shared<Stack>(std::move(shards), std::move(shared));
}

base::Result<std::shared_ptr<Stack>> createNetTun(std::vector<base::ipAddress> localAddresses,
                                                  std::vector<base::ipAddress> dnsServers,
                                                  size_t mtu) {
  Options o;
  o.localAddresses = std::move(localAddresses);
  o.dnsServers = std::move(dnsServers);
  o.mtu = mtu;
  return Stack::create(std::move(o));
}

base::Result<size_t> Stack::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) {
  if (bufs.empty() || sizes.size() < bufs.size()) return base::newError("netstack: no buffers");
  for (;;) {
    uint64_t seen = shared_->outSignal.load(std::memory_order_acquire);
    size_t n = 0;
    size_t start = readFrom_.fetch_add(1, std::memory_order_relaxed);
    for (size_t k = 0; k < shards_.size() && n < bufs.size(); ++k) {
      auto& core = *shards_[(start + k) % shards_.size()];
      n += core.takeOut(bufs.subspan(n), sizes.subspan(n), offset);
    }
    if (n > 0) return n;
    if (shared_->closed) return errClosed();
    shared_->outSignal.wait(seen, std::memory_order_acquire);
  }
}

base::Result<size_t> Stack::Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  return WriteTrusted(bufs, offset, {});
}

base::Result<size_t> Stack::WriteTrusted(std::span<const std::span<const uint8_t>> bufs,
                                         size_t offset, std::span<const uint8_t> trusted) {
  return take(bufs, offset, trusted, {});
}

base::Result<size_t> Stack::WriteOwned(std::span<std::vector<uint8_t>> pkts,
                                       std::span<const size_t> sizes, size_t offset,
                                       std::span<const uint8_t> trusted) {
  auto spans = packetSpans(pkts, sizes, offset);
  return take(spans, offset, trusted, pkts.first(spans.size()));
}

base::Result<size_t> Stack::take(std::span<const std::span<const uint8_t>> bufs, size_t offset,
                                 std::span<const uint8_t> trusted,
                                 std::span<std::vector<uint8_t>> owned) {
  if (shared_->closed) return errClosed();
  const auto& first = *shards_[0];
  // Buffers moved into the queues, and their sizes, to be replaced.
  std::vector<std::pair<size_t, size_t>> moved;
  std::vector<std::vector<detail::InPacket>> bins(shards_.size());
  uint64_t taken = 0, dropped = 0;
  for (size_t i = 0; i < bufs.size(); ++i) {
    auto b = bufs[i];
    if (b.size() <= offset) continue;
    ++taken;
    detail::InPacket r;
    auto& ip = r.ip;
    bool ok = parseIpPacket(b.subspan(offset), ip);
    ip.checksumTrusted = i < trusted.size() && trusted[i];
    if (!ok || isMulticastOrBroadcast(ip.dst) || isMulticastOrBroadcast(ip.src) ||
        ip.src.isUnspecified() || (!first.opts.forwarder && !first.isLocal(ip.dst))) {
      ++dropped;
      continue;
    }
    if (ip.fragment) {
      std::optional<std::vector<uint8_t>> whole;
      {
        std::lock_guard lock(shared_->fragMu);
        whole = shared_->reassembler.add(ip, Clock::now());
      }
      if (!whole) continue;
      uint8_t proto = ip.proto;
      std::span<const uint8_t> data(*whole);
      if (ip.dst.is6() && !skipIpv6Extensions(proto, data)) {
        ++dropped;
        continue;
      }
      ip.proto = proto;
      ip.fragment = false;
      // The other fragments came with marks of their own.
      ip.checksumTrusted = false;
      r.reassembled = std::move(*whole);  // data still points into its storage
      ip.payload = data;
    } else if (i < owned.size() && ip.whole.size() * 4 >= owned[i].size()) {
      // Only packets that fill much of their buffer are worth keeping whole
      // (a super-packet): a small one is copied, and its buffer stays.
      // A vector's move leaves its storage where it is: the spans still hold.
      moved.emplace_back(i, owned[i].size());
      r.bytes = std::move(owned[i]);
      r.owned = true;
    }
    bins[detail::routeOf(ip, ip.payload, shards_.size())].push_back(std::move(r));
  }
  for (size_t k = 0; k < moved.size(); ++k) {
    auto [i, size] = moved[k];
    owned[i] = shards_[k % shards_.size()]->takeSpare(size);
  }
  shared_->packetsIn.fetch_add(taken, std::memory_order_relaxed);
  if (dropped) shared_->droppedIn.fetch_add(dropped, std::memory_order_relaxed);
  for (size_t i = 0; i < shards_.size(); ++i) {
    if (!bins[i].empty() && !shards_[i]->enqueue(bins[i])) return errClosed();
  }
  return bufs.size();
}

size_t Stack::BatchSize() const {
  return shards_[0]->opts.batchSize;
}
size_t Stack::MTU() const {
  return shards_[0]->opts.mtu;
}

base::Error Stack::Close() {
  if (shared_->closed.exchange(true)) return {};
  for (auto& c : shards_) c->shutdown();
  shared_->stop();
  return {};
}

Stats Stack::stats() const {
  Stats s;
  s.packetsIn = shared_->packetsIn.load(std::memory_order_relaxed);
  s.droppedIn = shared_->droppedIn.load(std::memory_order_relaxed);
  for (auto& c : shards_) {
    std::lock_guard lock(c->mu);
    const Stats& t = c->st;
    s.packetsOut += c->packetsOut.load(std::memory_order_relaxed);
    s.droppedIn += t.droppedIn;
    s.droppedOut += t.droppedOut + c->droppedOversize.load(std::memory_order_relaxed);
    s.inputQueued += c->inputQueued.load(std::memory_order_relaxed);
    s.tcpConnections += t.tcpConnections;
    s.udpSockets += t.udpSockets;
    s.synCookies += t.synCookies;
    s.timers += c->timers.size();
    s.bufferBytes += c->budget.used;
    s.bufferPeak += c->budget.peak;
  }
  return s;
}

namespace {

struct NetworkKind {
  bool tcp = false;
  bool want4 = true, want6 = true;
};

base::Result<NetworkKind> parseNetwork(std::string_view n) {
  NetworkKind k;
  if (n == "tcp" || n == "tcp4" || n == "tcp6") {
    k.tcp = true;
  } else if (n != "udp" && n != "udp4" && n != "udp6") {
    return base::errorf("unknown network %s", std::string(n));
  }
  if (n.back() == '4') k.want6 = false;
  if (n.back() == '6') k.want4 = false;
  return k;
}

}  // namespace

base::Result<std::vector<base::ipAddress>> Stack::LookupHost(const base::ContextPtr& ctx,
                                                             std::string_view host) {
  if (auto ip = parseLiteral(host)) return std::vector<base::ipAddress>{ip->unmap()};
  const auto& core = *shards_[0];
  bool has4 = core.localFor(false) != nullptr, has6 = core.localFor(true) != nullptr;
  return dns::resolve(*this, core.opts.dnsServers, ctx, host, has4, has6,
                      core.opts.dnsAttemptTimeout);
}

base::Result<std::shared_ptr<Conn>> Stack::DialContext(const base::ContextPtr& ctxIn,
                                                       std::string_view network,
                                                       std::string_view address) {
  auto ctx = ctxIn ? ctxIn : base::background();
  auto fail = [&](const base::Error& e) {
    return base::errorf("dial %s %s: %w", std::string(network), std::string(address), e);
  };
  auto kind = parseNetwork(network);
  if (!kind.ok()) return fail(kind.error());
  auto hp = splitHostPort(address);
  if (!hp.ok()) return fail(hp.error());
  auto& [host, port] = *hp;
  if (host.empty()) return fail(base::newError("missing host"));
  if (port == 0) return fail(base::newError("invalid port 0"));
  std::vector<base::ipAddress> addrs;
  if (auto ip = parseLiteral(host)) {
    addrs.push_back(ip->unmap());
  } else {
    auto r = LookupHost(ctx, host);
    if (!r.ok()) return fail(r.error());
    addrs = std::move(*r);
  }
  std::erase_if(addrs, [&](const base::ipAddress& a) {
    return (a.is6() ? !kind->want6 : !kind->want4) || !shards_[0]->localFor(a.is6());
  });
  if (addrs.empty()) return fail(base::newError("no suitable address"));

  base::Error last;
  for (const auto& addr : addrs) {
    if (ctx->done()) return fail(ctx->err());
    Endpoint remote{addr, port};
    // Dialled connections are spread over the shards; the port picked puts the flow there.
    auto shard = shards_[nextShard_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
    if (!kind->tcp) {
      std::lock_guard lock(shard->mu);
      if (shard->closed) return fail(errClosed());
      const base::ipAddress& local = *shard->localFor(addr.is6());
      uint16_t p = shard->pickPort(false, local, remote);
      if (!p) return fail(base::newError("no free local port"));
      FourTuple key{{local, p}, remote};
      auto ep = std::make_shared<detail::UdpEndpoint>(*shard, key, false);
      shard->udp.emplace(key, ep);
      ++shard->st.udpSockets;
      return detail::makeUdpConn(shard, ep);
    }
    std::shared_ptr<detail::TcpEndpoint> ep;
    auto wake = std::make_shared<std::weak_ptr<detail::TcpEndpoint>>();
    auto core = shard;
    auto reg = ctx->onDone([core, wake] {
      std::lock_guard lock(core->mu);
      if (auto e = wake->lock()) e->writeCv.notify_all();
    });
    std::unique_lock lock(shard->mu);
    if (shard->closed) return fail(errClosed());
    const base::ipAddress& local = *shard->localFor(addr.is6());
    uint16_t p = shard->pickPort(true, local, remote);
    if (!p) return fail(base::newError("no free local port"));
    FourTuple key{{local, p}, remote};
    ep = std::make_shared<detail::TcpEndpoint>(*shard, key, false);
    *wake = ep;
    shard->tcp.emplace(key, ep);
    ++shard->st.tcpConnections;
    ep->connect();
    while (ep->state == detail::TcpState::synSent && !ctx->done()) ep->writeCv.wait(lock);
    if (ep->state == detail::TcpState::synSent) {
      ep->abort(ctx->err(), false);
      lock.unlock();
      return fail(ctx->err());
    }
    if (ep->err || ep->state == detail::TcpState::closed) {
      last = ep->err ? ep->err : errClosed();
      continue;
    }
    return detail::makeTcpConn(shard, ep);
  }
  return fail(last);
}

}  // namespace netstack
