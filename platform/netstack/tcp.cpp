// TCP (RFC 9293) with RTT estimation (RFC 6298), window scaling (RFC 7323),
// NewReno fast recovery for peers without SACK (RFC 6582) and the RFC 5961
// checks against blind resets.
#include <algorithm>

#include "platform/netstack/core.h"
#include "platform/netstack/flow_numbers.h"

namespace netstack::detail {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::nanoseconds kMaxRto = 60s;

}  // namespace

TcpEndpoint::TcpEndpoint(Core& c, FourTuple t, bool fwd)
    : core(c),
      tuple(t),
      forwarded(fwd),
      sndBuf(c.opts.tcp.sendBuffer, c.budget),
      rcvBuf(c.opts.tcp.receiveBuffer, c.budget) {
  mss = std::min<size_t>(tuple.local.addr.is6() ? 1220 : 536, core.mssFor(tuple.local.addr.is6()));
  size_t most = std::max(rcvBuf.limit(), c.opts.tcp.receiveBufferMax);
  while (rcvShift < 14 && (size_t(65535) << rcvShift) < most) ++rcvShift;
  iss = flowNumbers().isn(tuple.local, tuple.remote, Clock::now());
  tsOffset = flowNumbers().tsOffset(tuple.local, tuple.remote);
  lastRecv = Clock::now();
}

uint16_t TcpEndpoint::windowField(bool syn) const {
  size_t room = std::min(rcvBuf.room(), rcvBuf.capacity() - rcvBuf.size() +
                                            core.budget.grant(rcvBuf.capacity() + oooBytes));
  // A window once offered is never taken back (RFC 9293 3.8.6.2.2).
  size_t offered = seqGt(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;
  room = std::max(room, std::min(offered, rcvBuf.room()));
  if (syn) return uint16_t(std::min<size_t>(room, 65535));
  return uint16_t(std::min<size_t>(room >> rcvShift, 65535));
}

void TcpEndpoint::sendSegment(uint32_t seq, uint8_t flags, size_t off, size_t len) {
  TcpOut h;
  h.srcPort = tuple.local.port;
  h.dstPort = tuple.remote.port;
  h.seq = seq;
  h.flags = flags;
  bool syn = flags & kTcpSyn;
  if (flags & kTcpAck) h.ack = rcvNxt;
  h.window = windowField(syn);
  bool offering = state == TcpState::synSent;
  if (syn) {
    h.mss = uint16_t(core.mssFor(tuple.local.addr.is6()));
    if (offering || scaling) h.wscale = rcvShift;
    h.sackPermitted = offering || sackOk;
  }
  if (offering || tsOk) h.ts = TcpTimestamp{tsNow(), tsRecent};
  if (sackOk && len == 0 && (flags & kTcpAck) && (!ooo.empty() || dsackOut)) fillSack(h);
  std::span<const uint8_t> a, b;
  if (len) sndBuf.peek(off, len, a, b);
  bool control = flags & (kTcpSyn | kTcpFin | kTcpRst);
  if (len && core.deferring) {
    core.emitLater({0, tuple.local.addr, tuple.remote.addr, h, sndBuf.storage(), a, b}, control);
  } else {
    core.emit(buildTcpPacket(tuple.local.addr, tuple.remote.addr, h, a, b), control);
  }
  if (flags & kTcpAck) {
    ackPending = false;
    unackedSegs = 0;
    lastAckSent = rcvNxt;
    uint32_t right = rcvNxt + (syn ? h.window : uint32_t(h.window) << rcvShift);
    if (seqGt(right, rcvAdv) || syn) rcvAdv = right;
  }
}

void TcpEndpoint::consumeSent(size_t n) {
  // A segment queued earlier in this hold may carry these bytes (a
  // retransmission whose first copy arrived after all): once the lock is let
  // go a writer may fill their room anew, so it is built before.
  if (n && core.deferring && !core.jobs.empty()) core.jobsOutlived = true;
  sndBuf.consume(n);
}

uint32_t TcpEndpoint::tsNow() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
  return uint32_t(ms.count()) + tsOffset;
}

// A duplicate just received first (RFC 2883), then the ranges held past the
// hole, the one that grew last first (RFC 2018 4).
void TcpEndpoint::fillSack(TcpOut& h) {
  std::array<std::pair<uint64_t, uint64_t>, 16> runs{};
  size_t n = 0;
  for (auto& [at, bytes] : ooo) {
    uint64_t end = at + bytes.size();
    if (n > 0 && at <= runs[n - 1].second) {
      runs[n - 1].second = std::max(runs[n - 1].second, end);
    } else if (n < runs.size()) {
      runs[n++] = {at, end};
    }
  }
  auto seqOf = [&](uint64_t abs) { return rcvNxt + uint32_t(abs - rcvNxtAbs); };
  for (size_t i = 0; i < n; ++i) {
    if (lastOoo >= runs[i].first && lastOoo < runs[i].second) std::swap(runs[0], runs[i]);
  }
  size_t d = 0;
  if (dsackOut) {
    h.sack[d++] = *dsackOut;
    dsackOut.reset();
  }
  h.sackCount = d + std::min(n, kMaxSackBlocks - d);
  for (size_t i = d; i < h.sackCount; ++i)
    h.sack[i] = {seqOf(runs[i - d].first), seqOf(runs[i - d].second)};
}

// What the peer's SYN or SYN-ACK offers, taken where we offered it too.
void TcpEndpoint::negotiate(const TcpHeader& h) {
  irs = h.seq;
  rcvNxt = h.seq + 1;
  scaling = h.wscale >= 0;
  sndShift = scaling ? h.wscale : 0;
  if (!scaling) rcvShift = 0;
  if (h.mss)
    mss = std::min<size_t>(std::max<uint16_t>(h.mss, 64), core.mssFor(tuple.local.addr.is6()));
  sackOk = h.sackPermitted;
  tsOk = h.ts.has_value();
  if (tsOk) {
    tsRecent = h.ts->val;
    mss -= kTcpTimestampLen;  // every segment carries them (RFC 6691)
  }
  sndWnd = h.window;  // never scaled in a SYN
  sndWl1 = h.seq;
}

void TcpEndpoint::queueAck() {
  ackPending = true;
  queueFlush();
}

void TcpEndpoint::queueFlush() {
  if (!ackQueued) {
    ackQueued = true;
    core.needAck.push_back(shared_from_this());
  }
}

void TcpEndpoint::flushAck() {
  ackQueued = false;
  if (wakeReader || wakeWriter) {
    core.woken.push_back({shared_from_this(), wakeReader, wakeWriter});
    wakeReader = wakeWriter = false;
  }
  if (ackPending && state != TcpState::closed) sendAck();
}

void TcpEndpoint::armRtx() {
  rtxAt = Clock::now() + rto;
}

void TcpEndpoint::updateTimer() {
  std::optional<TimePoint> t;
  for (auto& x : {rtxAt, keepAt, waitAt, rackAt, tlpAt}) {
    if (x && (!t || *x < *t)) t = x;
  }
  if (!t) {
    if (scheduled != TimePoint::max()) core.schedule(shared_from_this(), TimePoint::max());
  } else if (*t < scheduled) {
    // A later deadline is left to the earlier wake-up, which looks again.
    core.schedule(shared_from_this(), *t);
  }
}

void TcpEndpoint::connect() {
  state = TcpState::synSent;
  sndUna = iss;
  sndNxt = sndMax = iss + 1;
  sendSegment(iss, kTcpSyn, 0, 0);
  armRtx();
  updateTimer();
}

void TcpEndpoint::acceptSyn(const TcpHeader& h) {
  state = TcpState::synReceived;
  negotiate(h);
  sndUna = iss;
  sndNxt = sndMax = iss + 1;
  countedPending = true;
  ++core.pendingTcp;
  sendSegment(iss, kTcpSyn | kTcpAck, 0, 0);
  armRtx();
  updateTimer();
}

void TcpEndpoint::acceptCookie(const TcpHeader& h, uint32_t cookie, uint16_t peerMss) {
  iss = cookie;
  irs = h.seq - 1;
  rcvNxt = h.seq;
  scaling = false;
  sndShift = rcvShift = 0;
  mss = std::min<size_t>(peerMss, core.mssFor(tuple.local.addr.is6()));
  sndWnd = h.window;
  sndWl1 = h.seq;
  sndWl2 = h.ack;
  sndNxt = sndMax = iss + 1;
  rcvAdv = rcvNxt + uint32_t(std::min<size_t>(rcvBuf.limit(), 65535));
  lastAckSent = rcvNxt;
  established();
  segment(h);  // the ACK may bring data already
}

void TcpEndpoint::established() {
  state = TcpState::established;
  sndUna = iss + 1;
  rack.fack = sndUna;
  cc.init(core.opts.tcp.congestion, mss, 10 * mss, 4 * core.opts.tcp.sendBuffer + 16 * mss);
  if (countedPending) {
    countedPending = false;
    --core.pendingTcp;
  }
  rtxAt.reset();
  retries = 0;
  if (core.opts.tcp.keepAlive.idle.count() > 0) keepAt = lastRecv + core.opts.tcp.keepAlive.idle;
  if (forwarded) core.dispatch(true, makeTcpConn(core.shared_from_this(), shared_from_this()));
  writeCv.notify_all();
}

void TcpEndpoint::sampleRtt(std::chrono::nanoseconds r) {
  rack.minRtt = std::min(rack.minRtt, r);
  double rs = double(r.count());
  if (!haveRtt) {
    srtt = rs;
    rttvar = rs / 2;
    haveRtt = true;
  } else {
    rttvar = 0.75 * rttvar + 0.25 * std::abs(srtt - rs);
    srtt = 0.875 * srtt + 0.125 * rs;
  }
  auto v = std::chrono::nanoseconds(int64_t(srtt + std::max(1e6, 4 * rttvar)));
  rto = baseRto = std::clamp<std::chrono::nanoseconds>(v, core.opts.tcp.minRto, kMaxRto);
}

void TcpEndpoint::segment(const TcpHeader& h) {
  lastRecv = Clock::now();
  keepProbes = 0;
  if (state == TcpState::closed) return;

  if (state == TcpState::synSent) {
    if ((h.flags & kTcpAck) && h.ack != iss + 1) {
      if (!(h.flags & kTcpRst)) {
        TcpOut r{tuple.local.port, tuple.remote.port, h.ack, 0, kTcpRst, 0};
        core.emit(buildTcpPacket(tuple.local.addr, tuple.remote.addr, r), true);
      }
      return;
    }
    if (h.flags & kTcpRst) {
      if (h.flags & kTcpAck) abort(errConnectionRefused(), false);
      return;
    }
    if (!(h.flags & kTcpSyn) || !(h.flags & kTcpAck)) return;  // simultaneous open is not used
    negotiate(h);
    rcvAdv = rcvNxt;  // nothing advertised yet: the ACK below opens the window
    sndWl2 = h.ack;
    if (retries == 0 && rtxAt) sampleRtt(Clock::now() - (*rtxAt - rto));
    established();
    sendAck();
    updateTimer();
    return;
  }

  if (state == TcpState::synReceived && (h.flags & kTcpSyn) && !(h.flags & kTcpAck)) {
    if (h.seq == irs) {
      // Our answer was lost; the handshake's round trip can no longer be timed.
      ++retries;
      sendSegment(iss, kTcpSyn | kTcpAck, 0, 0);
    }
    return;
  }

  // PAWS (RFC 7323 5): a timestamp older than the last one taken marks an old duplicate.
  if (tsOk && h.ts && !(h.flags & kTcpRst) && int32_t(h.ts->val - tsRecent) < 0) {
    sendAck();
    return;
  }
  if (tsOk && h.ts && seqLe(h.seq, lastAckSent) && int32_t(h.ts->val - tsRecent) >= 0) {
    tsRecent = h.ts->val;
  }
  uint32_t segLen =
      uint32_t(h.payload.size()) + ((h.flags & kTcpSyn) ? 1 : 0) + ((h.flags & kTcpFin) ? 1 : 0);
  uint32_t wnd = seqGt(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;
  auto inWindow = [&](uint32_t s) { return seqGe(s, rcvNxt) && seqLt(s, rcvNxt + wnd); };
  // An empty segment may sit on the right edge: a peer whose data filling the
  // window was lost still acknowledges from there (the zero-window allowance).
  bool acceptable = segLen == 0 ? seqGe(h.seq, rcvNxt) && seqLe(h.seq, rcvNxt + wnd)
                                : (wnd > 0 && (inWindow(h.seq) || inWindow(h.seq + segLen - 1)));
  if (!acceptable) {
    if (h.flags & kTcpRst) return;
    if (sackOk && !h.payload.empty() && seqLe(h.seq + uint32_t(h.payload.size()), rcvNxt)) {
      dsackOut = SackBlock{h.seq, h.seq + uint32_t(h.payload.size())};
    }
    // Old duplicates and window probes still carry a valid acknowledgement.
    if ((h.flags & kTcpAck) && state != TcpState::synReceived) {
      TcpHeader ackOnly = h;
      ackOnly.payload = {};
      ackOnly.flags &= uint8_t(~kTcpFin);
      if (!seqGe(h.seq, rcvNxt)) ackOnly.seq = sndWl1;  // no window news from the past
      processAck(ackOnly);
      if (state == TcpState::closed) return;
    }
    sendAck();
    trySend();
    return;
  }
  if (h.flags & kTcpRst) {
    if (h.seq == rcvNxt) {
      abort(errConnectionReset(), false);
    } else {
      sendAck();  // challenge: a true peer answers with the exact sequence number
    }
    return;
  }
  if (h.flags & kTcpSyn) {
    sendAck();
    return;
  }
  if (!(h.flags & kTcpAck)) return;
  if (state == TcpState::synReceived) {
    if (h.ack != iss + 1) {
      TcpOut r{tuple.local.port, tuple.remote.port, h.ack, 0, kTcpRst, 0};
      core.emit(buildTcpPacket(tuple.local.addr, tuple.remote.addr, r), true);
      return;
    }
    sndWnd = uint32_t(h.window) << sndShift;
    sndWl1 = h.seq;
    sndWl2 = h.ack;
    if (retries == 0 && rtxAt) sampleRtt(Clock::now() - (*rtxAt - rto));
    established();
  } else {
    processAck(h);
    if (state == TcpState::closed) return;
  }
  processData(h);
  if (state == TcpState::closed) return;
  trySend();
  updateTimer();
}

void TcpEndpoint::processAck(const TcpHeader& h) {
  ackSinceRtx = true;  // keeps a persisting sender alive (RFC 9293 3.8.6.1)
  if (seqGt(h.ack, sndMax)) {
    queueAck();
    return;
  }
  auto now = Clock::now();
  bool dsack = sackOk && isDsack(h);
  uint32_t newWnd = uint32_t(h.window) << sndShift;
  bool windowChanged = false;
  if (seqLt(sndWl1, h.seq) || (sndWl1 == h.seq && seqLe(sndWl2, h.ack))) {
    windowChanged = newWnd != sndWnd;
    sndWnd = newWnd;
    sndWl1 = h.seq;
    sndWl2 = h.ack;
  }
  bool advanced = seqGt(h.ack, sndUna);
  size_t flightBefore = flight();
  uint32_t unaBefore = sndUna;
  if (advanced) {
    uint32_t acked = h.ack - sndUna;
    size_t dataAcked = acked;
    if (finSent && seqGe(h.ack, finSeq + 1)) {
      finAcked = true;
      dataAcked = acked - 1;
    }
    consumeSent(std::min(dataAcked, sndBuf.size()));
    core.releaseMemory();
    sndUna = h.ack;
    if (seqLt(sndNxt, sndUna)) sndNxt = sndUna;
    ackSent(h.ack, now);
    if (tsOk && h.ts && h.ts->ecr != 0) {
      // Every acknowledgement times the path, retransmissions included (RFC 7323 4).
      timing = false;
      sampleRtt(std::chrono::milliseconds(std::max<int32_t>(int32_t(tsNow() - h.ts->ecr), 1)));
    } else if (timing && seqGt(h.ack, timedSeq)) {
      timing = false;
      sampleRtt(now - timedAt);
    }
  }
  if (sackOk && h.sackCount) markSacked(h, now);
  if (dsack) onDsack();
  if (advanced) {
    uint32_t acked = h.ack - unaBefore;
    retries = 0;
    persistShift = 0;
    // The path delivers again: the backoff goes, as Karn's rule may leave no
    // fresh sample for a long time on a lossy path.
    rto = baseRto;
    if (tlp.outstanding && seqGe(h.ack, tlp.end)) {
      // A copy that was needed repaired a tail loss: the window answers as to a loss.
      if (tlp.retransmission && !dsack && !inRecovery) {
        cc.onLoss(flightBefore);
        cc.cwnd = cc.ssthresh;
      }
      tlp = {};
    }
    if (inRecovery) {
      if (seqGe(h.ack, recover)) {
        inRecovery = false;
        cc.onRecoveryEnd(flight());
      } else if (!sackOk) {
        // NewReno partial acknowledgement: the next hole goes out at once.
        retransmitFirst();
        cc.cwnd = (cc.cwnd > acked ? cc.cwnd - acked : 0) + mss;
      }
    } else {
      cc.onAck(acked, now, std::chrono::nanoseconds(int64_t(srtt)));
    }
    dupAcks = 0;
    if (sndMax != sndUna) {
      armRtx();
    } else {
      rtxAt.reset();
      forgetSent();
    }
    // Every acknowledgement of a chunk of input makes room: one wake-up for them all.
    if (core.batching) {
      wakeWriter = true;
      queueFlush();
    } else {
      writeCv.notify_all();
    }
    if (finAcked) {
      if (state == TcpState::finWait1) {
        state = TcpState::finWait2;
        if (appClosed) waitAt = Clock::now() + core.opts.tcp.finWait2Timeout;
      } else if (state == TcpState::closing) {
        enterTimeWait();
      } else if (state == TcpState::lastAck) {
        finish();
        return;
      }
    }
  } else if (!sackOk && h.ack == sndUna && h.payload.empty() && !(h.flags & (kTcpSyn | kTcpFin)) &&
             !windowChanged && flight() > 0 && sndWnd > 0) {
    // Answers to window probes carry nothing in flight and are no duplicates.
    ++dupAcks;
    // Early retransmit (RFC 5827): a short flight cannot produce three duplicates.
    size_t segs = (size_t(sndMax - sndUna) + mss - 1) / mss;
    size_t unsent = sndBuf.size() > flight() ? sndBuf.size() - flight() : 0;
    int threshold = (segs < 4 && unsent == 0) ? std::max<int>(1, int(segs) - 1) : 3;
    if (dupAcks >= threshold && !inRecovery) {
      cc.onLoss(sndMax - sndUna);
      recover = sndMax;
      inRecovery = true;
      retransmitFirst();
      cc.cwnd = cc.ssthresh + 3 * mss;
    } else if (inRecovery) {
      cc.cwnd += mss;
    }
  }
  if (sackOk && !sent.empty()) {
    if (detectLoss(now) && !inRecovery) {
      enterSackRecovery();
    } else if (lostSegs > 0) {
      retransmitLost(false);
    }
  }
  if (advanced) armTlp(now);
}

void TcpEndpoint::processData(const TcpHeader& h) {
  bool fin = h.flags & kTcpFin;
  auto data = h.payload;
  if (data.empty() && !fin) return;
  if (state != TcpState::established && state != TcpState::finWait1 &&
      state != TcpState::finWait2) {
    queueAck();
    return;
  }
  if (appClosed && !data.empty()) {
    // Nobody will read it: tell the peer at once.
    abort(errConnectionReset(), true);
    return;
  }
  uint32_t seq = h.seq;
  if (seqLt(seq, rcvNxt)) {
    uint32_t d = rcvNxt - seq;
    if (d > data.size()) {
      queueAck();
      return;
    }
    data = data.subspan(d);
    seq = rcvNxt;
  }
  size_t offered = seqGt(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;
  size_t room = std::min(rcvBuf.room(), offered);
  uint32_t off = seq - rcvNxt;
  if (off + data.size() > room) {
    fin = false;
    data = off >= room ? std::span<const uint8_t>() : data.first(room - off);
  }
  if (data.empty() && !fin) {
    sendAck();
    return;
  }
  if (off == 0) {
    sampleReceiveRtt(h);
    rcvBuf.push(data, true);
    rcvNxt += uint32_t(data.size());
    rcvNxtAbs += data.size();
    bool filledHole = !ooo.empty();
    while (!ooo.empty()) {
      auto it = ooo.begin();
      if (it->first > rcvNxtAbs) break;
      size_t skip = size_t(rcvNxtAbs - it->first);
      if (skip < it->second.size()) {
        size_t n = rcvBuf.push(std::span<const uint8_t>(it->second).subspan(skip), true);
        rcvNxt += uint32_t(n);
        rcvNxtAbs += n;
      }
      oooBytes -= it->second.size();
      core.budget.sub(it->second.size());
      ooo.erase(it);
    }
    if (fin || (oooFin && *oooFin == rcvNxtAbs && ooo.empty())) {
      processFin();
      return;
    }
    ++unackedSegs;
    wakeReader = true;
    queueAck();
    if (filledHole) sendAck();  // the sender waits to learn the hole is filled
    return;
  }
  uint64_t abs = rcvNxtAbs + off;
  if (fin) oooFin = abs + data.size();
  if (!data.empty() && oooBytes + data.size() <= room) {
    auto [it, fresh] = ooo.try_emplace(abs);
    if (!fresh && it->second.size() >= data.size() && sackOk) {
      dsackOut = SackBlock{seq, seq + uint32_t(data.size())};
    }
    if (fresh || it->second.size() < data.size()) {
      oooBytes += data.size() - it->second.size();
      core.budget.add(data.size() - it->second.size());
      lastOoo = abs;
      it->second.assign(data.begin(), data.end());
    }
  }
  sendAck();  // duplicate acknowledgements drive the sender's fast retransmit
}

void TcpEndpoint::processFin() {
  rcvNxt += 1;
  finReceived = true;
  oooFin.reset();
  sendAck();
  readCv.notify_all();
  if (state == TcpState::established) {
    state = TcpState::closeWait;
    keepAt.reset();
  } else if (state == TcpState::finWait1) {
    if (finAcked) {
      enterTimeWait();
    } else {
      state = TcpState::closing;
    }
  } else if (state == TcpState::finWait2) {
    enterTimeWait();
  }
}

void TcpEndpoint::retransmitFirst() {
  size_t len = std::min(mss, sndBuf.size());
  uint8_t flags = kTcpAck;
  if (finSent && len == sndBuf.size()) flags |= kTcpFin;
  if (len == 0 && !(flags & kTcpFin)) return;
  sendData(sndUna, flags | (len ? kTcpPsh : 0), len);
  timing = false;
}

void TcpEndpoint::trySend() {
  switch (state) {
    case TcpState::established:
    case TcpState::closeWait:
    case TcpState::finWait1:
    case TcpState::closing:
    case TcpState::lastAck:
      break;
    default:
      return;
  }
  if (lostSegs > 0) retransmitLost(false);  // repairs before new data
  bool sentFresh = false;
  for (;;) {
    if (finSent && seqGt(sndNxt, finSeq)) break;
    size_t off = sndNxt - sndUna;
    size_t avail = sndBuf.size() > off ? sndBuf.size() - off : 0;
    // Limited transmit (RFC 3042): the first two duplicates each let one new segment out.
    size_t extra = inRecovery ? 0 : size_t(std::min(dupAcks, 2)) * mss;
    size_t cw = cc.cwnd + extra;
    // With SACK what the peer holds or what was lost is out of the network.
    size_t fl = sackOk ? pipeBytes : flight();
    size_t peerRoom = sndWnd > flight() ? sndWnd - flight() : 0;
    size_t usable = std::min(cw > fl ? cw - fl : 0, peerRoom);
    if (avail == 0) {
      if (finQueued) {
        if (!finSent) {
          finSent = true;
          finSeq = sndNxt;
        }
        sendData(sndNxt, kTcpAck | kTcpFin, 0);
        sndNxt += 1;
        if (seqGt(sndNxt, sndMax)) sndMax = sndNxt;
        if (!rtxAt) armRtx();
        if (state == TcpState::established) state = TcpState::finWait1;
        if (state == TcpState::closeWait) state = TcpState::lastAck;
      }
      break;
    }
    size_t len = std::min({avail, mss, usable});
    if (len == 0) {
      if (sndWnd == 0 && !rtxAt) {
        persisting = true;  // probe the closed window later
        armRtx();
      }
      break;
    }
    if (len < mss && len < avail && fl > 0) break;  // wait for a full segment's room
    if (core.outboundFull()) {
      core.waitForQueue(shared_from_this());
      break;
    }
    if (persisting) {
      persisting = false;
      retries = 0;
      rtxAt.reset();  // the window opened: from here on the timer guards data
    }
    bool last = len == avail;
    uint8_t flags = kTcpAck | (last ? kTcpPsh : 0);
    bool withFin = last && finQueued && usable > len;
    if (withFin) {
      flags |= kTcpFin;
      if (!finSent) {
        finSent = true;
        finSeq = sndNxt + uint32_t(len);
      }
    }
    bool fresh = seqGe(sndNxt, sndMax);
    sendData(sndNxt, flags, len);
    sentFresh = sentFresh || fresh;
    if (fresh && !timing) {
      timing = true;
      timedSeq = sndNxt;
      timedAt = Clock::now();
    }
    sndNxt += uint32_t(len) + (withFin ? 1 : 0);
    if (seqGt(sndNxt, sndMax)) sndMax = sndNxt;
    if (!rtxAt) armRtx();
    if (withFin) {
      if (state == TcpState::established) state = TcpState::finWait1;
      if (state == TcpState::closeWait) state = TcpState::lastAck;
      break;
    }
  }
  if (sentFresh) armTlp(Clock::now());
  updateTimer();
}

void TcpEndpoint::persistTimeout(TimePoint now) {
  // The peer may keep its window shut for as long as it answers the probes.
  if (ackSinceRtx) retries = 0;
  ackSinceRtx = false;
  if (++retries > core.opts.tcp.dataRetries) {
    abort(errConnectionTimedOut(), true);
    return;
  }
  // One byte past the closed window; it counts as sent only once acknowledged,
  // so every later segment keeps a sequence number inside the peer's window.
  sndNxt = sndUna;
  forgetSent();
  if (seqLt(sndMax, sndUna + 1)) sndMax = sndUna + 1;
  timing = false;
  sendSegment(sndUna, kTcpAck, 0, 1);
  persistShift = std::min(persistShift + 1, 16);
  persisting = true;
  rtxAt = now + std::min<std::chrono::nanoseconds>(rto * (int64_t(1) << persistShift), kMaxRto);
}

void TcpEndpoint::rtxTimeout(TimePoint now) {
  bool opening = state == TcpState::synSent || state == TcpState::synReceived;
  if (!opening && sndWnd == 0 && sndBuf.size() > 0) {
    persistTimeout(now);
    return;
  }
  ++retries;
  if (retries > (opening ? core.opts.tcp.synRetries : core.opts.tcp.dataRetries)) {
    abort(errConnectionTimedOut(), state != TcpState::synSent);
    return;
  }
  rto = std::min(rto * 2, kMaxRto);
  timing = false;
  if (opening) {
    sendSegment(iss, state == TcpState::synSent ? kTcpSyn : kTcpSyn | kTcpAck, 0, 0);
    armRtx();
    return;
  }
  if (sndMax == sndUna) return;
  cc.onTimeout(sndMax - sndUna);
  inRecovery = false;
  dupAcks = 0;
  forgetSent();  // the peer may have dropped what it reported (RFC 2018 8)
  recover = sndMax;
  sndNxt = sndUna;  // go back: everything past the first hole is sent again
  retransmitFirst();
  sndNxt = sndUna + uint32_t(std::min(mss, sndBuf.size()));
  if (finSent && sndBuf.size() <= mss) sndNxt = finSeq + 1;
  armRtx();
  (void)now;
}

void TcpEndpoint::enterTimeWait() {
  state = TcpState::timeWait;
  // The wait only answers a retransmitted FIN: it needs no storage.
  releaseIdle();
  rtxAt.reset();
  keepAt.reset();
  if (core.opts.tcp.timeWait.count() <= 0) {
    finish();
    return;
  }
  waitAt = Clock::now() + core.opts.tcp.timeWait;
  updateTimer();
}

void TcpEndpoint::onTimer(TimePoint now) {
  if (state == TcpState::closed) return;
  if (waitAt && now >= *waitAt) {
    waitAt.reset();
    if (state == TcpState::timeWait) {
      finish();
    } else {
      abort(errConnectionTimedOut(), true);
    }
    return;
  }
  if (rtxAt && now >= *rtxAt) {
    rtxAt.reset();
    rtxTimeout(now);
    if (state == TcpState::closed) return;
  }
  if (rackAt && now >= *rackAt) {
    rackAt.reset();
    rackTimeout(now);
    if (state == TcpState::closed) return;
  }
  if (tlpAt && now >= *tlpAt) {
    tlpAt.reset();
    tlpTimeout(now);
  }
  if (keepAt && now >= *keepAt) {
    const auto& ka = core.opts.tcp.keepAlive;
    keepAt.reset();
    if (state == TcpState::established || state == TcpState::closeWait) {
      if (now - lastRecv < ka.idle || sndMax != sndUna) {
        keepAt = std::max(lastRecv + ka.idle, now + ka.interval);
      } else if (keepProbes >= ka.probes) {
        abort(errConnectionTimedOut(), true);
        return;
      } else {
        sendSegment(sndUna - 1, kTcpAck, 0, 0);  // an old sequence number forces an answer
        ++keepProbes;
        keepAt = now + ka.interval;
      }
    }
  }
  updateTimer();
}

void TcpEndpoint::abort(const base::Error& e, bool sendRst) {
  if (state == TcpState::closed) return;
  if (sendRst && state != TcpState::synSent) {
    sendSegment(sndNxt, kTcpRst | kTcpAck, 0, 0);
  }
  err = e;
  finish();
}

void TcpEndpoint::finish() {
  state = TcpState::closed;
  // Nothing will be sent again; unread bytes stay for the reader.
  consumeSent(sndBuf.size());
  releaseIdle();
  core.budget.sub(oooBytes);
  ooo.clear();
  oooBytes = 0;
  core.releaseMemory();
  if (countedPending) {
    countedPending = false;
    --core.pendingTcp;
  }
  rtxAt.reset();
  keepAt.reset();
  waitAt.reset();
  forgetSent();
  if (scheduled != TimePoint::max()) core.schedule(shared_from_this(), TimePoint::max());
  core.removeTcp(*this);
  readCv.notify_all();
  writeCv.notify_all();
}

void TcpEndpoint::sampleReceiveRtt(const TcpHeader& h) {
  if (!tsOk || !h.ts || h.ts->ecr == 0) return;
  int32_t ms = int32_t(tsNow() - h.ts->ecr);
  if (ms < 0 || ms > 60000) return;  // not an echo of ours
  // Timestamps count milliseconds: a shorter trip reads as one.
  std::chrono::nanoseconds r = std::chrono::milliseconds(std::max(ms, 1));
  rcvRtt = rcvRtt.count() == 0 ? r : (rcvRtt * 7 + r) / 8;
}

void TcpEndpoint::autosizeReceive() {
  size_t most = core.opts.tcp.receiveBufferMax;
  if (rcvBuf.limit() >= most || (!haveRtt && rcvRtt.count() == 0)) return;
  auto now = Clock::now();
  uint64_t taken = rcvNxtAbs - rcvBuf.size();
  if (readRound.start == TimePoint{}) {
    readRound = {now, taken};
    return;
  }
  // Below a millisecond a round measures the reader's wake-ups, not the path.
  auto round = std::max({std::chrono::nanoseconds(int64_t(haveRtt ? srtt : 0)), rcvRtt,
                         std::chrono::nanoseconds(std::chrono::milliseconds(1))});
  if (now - readRound.start < round) return;
  // A reader that keeps up with a full window each round trip is held back by
  // it: twice as much lets the sender's window grow past it. One that does not
  // read leaves the window where it is.
  uint64_t perRound = taken - readRound.taken;
  if (2 * perRound > rcvBuf.limit())
    rcvBuf.raiseLimit(size_t(std::min<uint64_t>(2 * perRound, most)));
  readRound = {now, taken};
}

void TcpEndpoint::releaseIdle() {
  size_t held = sndBuf.capacity() + rcvBuf.capacity();
  if (sndBuf.size() == 0 && (finSent || state == TcpState::closed)) sndBuf.release();
  if (rcvBuf.size() == 0 && (finReceived || state == TcpState::closed)) rcvBuf.release();
  if (sndBuf.capacity() + rcvBuf.capacity() < held) core.releaseMemory();
}

void TcpEndpoint::afterRead() {
  if (rcvBuf.size() == 0 && finReceived) releaseIdle();
  if (state != TcpState::established && state != TcpState::finWait1 &&
      state != TcpState::finWait2) {
    return;
  }
  autosizeReceive();
  size_t limit = rcvBuf.limit();
  size_t oldWnd = seqGt(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;
  size_t newWnd = (rcvBuf.room() >> rcvShift) << rcvShift;
  size_t step = std::min(limit / 2, std::max(2 * mss, limit / 8));
  if (newWnd >= oldWnd + step && oldWnd < limit / 2) sendAck();
}

void TcpEndpoint::appClose() {
  appClosed = true;
  readCv.notify_all();
  writeCv.notify_all();
  if (state == TcpState::closed) return;
  if (rcvBuf.size() > 0 || state == TcpState::synReceived || state == TcpState::synSent) {
    abort(errClosed(), true);
    return;
  }
  finQueued = true;
  trySend();
  if (state == TcpState::finWait2) {
    waitAt = Clock::now() + core.opts.tcp.finWait2Timeout;
    updateTimer();
  }
}

void TcpEndpoint::appCloseWrite() {
  if (finQueued || state == TcpState::closed) return;
  finQueued = true;
  trySend();
}

void TcpEndpoint::reduceMss(size_t mtu) {
  size_t hdr = (tuple.local.addr.is6() ? kIpv6HeaderLen : kIpv4HeaderLen) + kTcpHeaderLen;
  size_t floor = tuple.local.addr.is6() ? 1220 : 536;
  if (mtu <= hdr) return;
  size_t next = std::max(mtu - hdr, floor) - (tsOk ? kTcpTimestampLen : 0);
  if (next < mss) {
    mss = next;
    cc.mss = mss;
    if (sndMax != sndUna) {
      sndNxt = sndUna;
      forgetSent();
      trySend();
    }
  }
}

// The application's face of one connection.
class TcpConn : public Conn {
 public:
  TcpConn(std::shared_ptr<Core> core, std::shared_ptr<TcpEndpoint> ep)
      : core_(std::move(core)), ep_(std::move(ep)) {}
  ~TcpConn() override {
    Close();
    // The endpoint may be freed without the lock once this face is gone: its
    // storage goes back to the budget now.
    std::lock_guard lock(core_->mu);
    ep_->rcvBuf.consume(ep_->rcvBuf.size());
    ep_->rcvBuf.release();
    if (ep_->state == TcpState::closed) ep_->sndBuf.release();
    core_->releaseMemory();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(core_->mu);
    for (;;) {
      if (ep_->appClosed) return errClosed();
      if (ep_->rcvBuf.size() > 0) {
        if (buf.empty()) return size_t(0);
        size_t n = std::min(buf.size(), ep_->rcvBuf.size());
        ep_->rcvBuf.copyOut(0, buf.data(), n);
        ep_->rcvBuf.consume(n);
        core_->releaseMemory();
        ep_->afterRead();
        return n;
      }
      if (ep_->finReceived) return size_t(0);
      if (ep_->err) return ep_->err;
      if (ep_->state == TcpState::closed) return errClosed();
      if (!waitUntil(lock, ep_->readCv, ep_->readDeadline)) return errTimeout();
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard turn(ep_->writeTurn);
    std::unique_lock lock(core_->mu);
    size_t done = 0;
    for (;;) {
      if (ep_->appClosed) return {done, errClosed()};
      if (ep_->err) return {done, ep_->err};
      if (ep_->finQueued || ep_->state == TcpState::closed) return {done, errClosed()};
      size_t n = ep_->sndBuf.push(data.subspan(done));
      done += n;
      std::vector<SegmentJob> jobs;
      if (n) {
        // One hand-over to the queue for all the segments this lets out.
        core_->batching = core_->deferring = true;
        ep_->trySend();
        core_->batching = false;
        jobs = core_->takeJobs();
      }
      if (!jobs.empty() || done == data.size()) {
        // The segments are built with the lock let go; what changed
        // meanwhile is looked at again before any wait.
        lock.unlock();
        core_->buildJobs(jobs);
        if (done == data.size()) return done;
        lock.lock();
        continue;
      }
      if (n == 0 && ep_->sndBuf.room() > 0) core_->waitForMemory(ep_);
      if (!waitUntil(lock, ep_->writeCv, ep_->writeDeadline)) return {done, errTimeout()};
    }
  }

  base::Error Close() override {
    std::lock_guard lock(core_->mu);
    if (ep_->appClosed) return errClosed();
    ep_->appClose();
    return {};
  }

  base::Error CloseWrite() override {
    std::lock_guard lock(core_->mu);
    if (ep_->appClosed) return errClosed();
    ep_->appCloseWrite();
    return {};
  }

  void SetDeadline(TimePoint t) override {
    std::lock_guard lock(core_->mu);
    ep_->readDeadline = ep_->writeDeadline = t;
    ep_->readCv.notify_all();
    ep_->writeCv.notify_all();
  }
  void SetReadDeadline(TimePoint t) override {
    std::lock_guard lock(core_->mu);
    ep_->readDeadline = t;
    ep_->readCv.notify_all();
  }
  void SetWriteDeadline(TimePoint t) override {
    std::lock_guard lock(core_->mu);
    ep_->writeDeadline = t;
    ep_->writeCv.notify_all();
  }
  Endpoint LocalAddr() const override { return ep_->tuple.local; }
  Endpoint RemoteAddr() const override { return ep_->tuple.remote; }
  std::string Network() const override { return "tcp"; }

 private:
  // False once the deadline has passed.
  static bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        TimePoint deadline) {
    if (deadline != kNoDeadline && Clock::now() >= deadline) return false;
    if (deadline == kNoDeadline) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
    return true;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<TcpEndpoint> ep_;
};

std::shared_ptr<Conn> makeTcpConn(std::shared_ptr<Core> core, std::shared_ptr<TcpEndpoint> ep) {
  return std::make_shared<TcpConn>(std::move(core), std::move(ep));
}

}  // namespace netstack::detail
