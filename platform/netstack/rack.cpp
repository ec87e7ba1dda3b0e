// Loss detection from what the peer reports holding: SACK marks on the
// segments in flight, RACK's time-based loss marks and the tail loss probe
// (RFC 8985), and D-SACK (RFC 2883) telling reordering from loss.
#include <algorithm>

#include "platform/netstack/core.h"

namespace netstack::detail {
namespace {

using namespace std::chrono_literals;
// The longest a peer may hold back an acknowledgement (RFC 8985 7.2).
constexpr std::chrono::nanoseconds kMaxAckDelay = 200ms;
// On a path of microseconds twice the RTT is shorter than the peer takes to
// answer at all; a probe sooner than this only duplicates data in flight.
constexpr std::chrono::nanoseconds kMinProbeTimeout = 10ms;
// Reordering windows grown by D-SACK shrink back after this many recoveries.
constexpr int kReorderWindowPersist = 16;

uint32_t span(const TcpEndpoint::SentSeg& s) {
  return s.end - s.seq;
}

}  // namespace

void TcpEndpoint::sendData(uint32_t seq, uint8_t flags, size_t len) {
  sendSegment(seq, flags, seq - sndUna, len);
  auto now = Clock::now();
  if (!sent.empty() && seqLt(seq, sent.back().end)) {
    auto it = std::lower_bound(sent.begin(), sent.end(), seq,
                               [](const SentSeg& s, uint32_t q) { return seqLt(s.seq, q); });
    if (it == sent.end() || it->seq != seq) return;
    if (it->lost) {
      it->lost = false;
      --lostSegs;
      if (!it->sacked) pipeBytes += span(*it);
    }
    it->retransmitted = true;
    it->at = now;
    return;
  }
  bool fin = flags & kTcpFin;
  SentSeg s{seq, seq + uint32_t(len) + (fin ? 1 : 0), now, fin, seqLt(seq, sndMax)};
  pipeBytes += span(s);
  sent.push_back(s);
}

void TcpEndpoint::forgetSent() {
  sent.clear();
  pipeBytes = sackedSegs = lostSegs = 0;
  rackAt.reset();
  tlpAt.reset();
  tlp = {};
}

void TcpEndpoint::ackSent(uint32_t ack, TimePoint now) {
  while (!sent.empty() && seqLe(sent.front().end, ack)) {
    auto& s = sent.front();
    if (!s.sacked) rackUpdate(s, now);
    if (s.sacked) --sackedSegs;
    if (s.lost) --lostSegs;
    if (!s.sacked && !s.lost) pipeBytes -= span(s);
    sent.pop_front();
  }
  if (!sent.empty() && seqLt(sent.front().seq, ack)) {
    auto& s = sent.front();
    if (!s.sacked && !s.lost) pipeBytes -= ack - s.seq;
    s.seq = ack;
  }
}

bool TcpEndpoint::isDsack(const TcpHeader& h) const {
  if (h.sackCount == 0) return false;
  const auto& first = h.sack[0];
  if (seqLe(first.right, h.ack)) return true;
  return h.sackCount > 1 && seqGe(first.left, h.sack[1].left) &&
         seqLe(first.right, h.sack[1].right);
}

void TcpEndpoint::onDsack() {
  // Something was sent twice for nothing: the path reorders (RFC 8985, section 6.2).
  rack.reordering = true;
  if (rack.dsackRoundOpen && seqLt(sndUna, rack.dsackRound)) return;
  rack.windowMult = std::min(rack.windowMult + 1, 16);
  rack.dsackRound = sndMax;
  rack.dsackRoundOpen = true;
  rack.recoveriesSinceGrowth = 0;
}

void TcpEndpoint::markSacked(const TcpHeader& h, TimePoint now) {
  for (size_t i = isDsack(h) ? 1 : 0; i < h.sackCount; ++i) {
    SackBlock b = h.sack[i];
    // Blocks outside what is in flight are stale or forged.
    if (!seqLt(b.left, b.right) || !seqGt(b.right, sndUna) || seqGt(b.right, sndMax)) continue;
    auto it = std::lower_bound(sent.begin(), sent.end(), b.left,
                               [](const SentSeg& s, uint32_t q) { return seqLt(s.seq, q); });
    for (; it != sent.end() && seqLe(it->end, b.right); ++it) {
      if (it->sacked) continue;
      it->sacked = true;
      ++sackedSegs;
      if (it->lost) {
        it->lost = false;
        --lostSegs;
      } else {
        pipeBytes -= span(*it);
      }
      rackUpdate(*it, now);
    }
  }
}

void TcpEndpoint::rackUpdate(const SentSeg& s, TimePoint now) {
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.at);
  // Delivered sooner than any round trip: the original's acknowledgement, not the copy's.
  if (s.retransmitted && rtt < rack.minRtt) return;
  if (!s.retransmitted && seqLt(s.end, rack.fack)) rack.reordering = true;
  if (seqGt(s.end, rack.fack)) rack.fack = s.end;
  if (s.at > rack.xmitAt || (s.at == rack.xmitAt && seqGt(s.end, rack.endSeq))) {
    rack.xmitAt = s.at;
    rack.endSeq = s.end;
    rack.rtt = rtt;
  }
}

std::chrono::nanoseconds TcpEndpoint::reorderWindow() const {
  if (!rack.reordering && (inRecovery || sackedSegs >= 3)) return {};
  if (rack.minRtt == std::chrono::nanoseconds::max()) return {};
  auto w = rack.minRtt / 4 * rack.windowMult;
  return haveRtt ? std::min(w, std::chrono::nanoseconds(int64_t(srtt))) : w;
}

bool TcpEndpoint::detectLoss(TimePoint now) {
  rackAt.reset();
  if (rack.xmitAt == TimePoint{}) return false;
  auto reo = reorderWindow();
  std::chrono::nanoseconds wait{0};
  bool found = false;
  for (auto& s : sent) {
    if (s.sacked || s.lost) continue;
    bool before = s.at < rack.xmitAt || (s.at == rack.xmitAt && seqLt(s.end, rack.endSeq));
    if (!before) {
      // Later first transmissions went out later still; copies may be older.
      if (!s.retransmitted) break;
      continue;
    }
    auto left = s.at + rack.rtt + reo - now;
    if (left <= std::chrono::nanoseconds(0)) {
      s.lost = true;
      ++lostSegs;
      pipeBytes -= span(s);
      found = true;
    } else {
      wait = std::max(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
  }
  if (wait.count() > 0) rackAt = now + wait;
  return found;
}

void TcpEndpoint::enterSackRecovery() {
  cc.onLoss(flight());
  cc.cwnd = cc.ssthresh;
  recover = sndMax;
  inRecovery = true;
  tlpAt.reset();
  if (++rack.recoveriesSinceGrowth >= kReorderWindowPersist) rack.windowMult = 1;
  retransmitLost(true);
}

void TcpEndpoint::retransmitLost(bool first) {
  for (auto& s : sent) {
    if (lostSegs == 0) break;
    if (!s.lost) continue;
    if (!first && pipeBytes + span(s) > cc.cwnd) break;
    if (core.outboundFull()) {
      core.waitForQueue(shared_from_this());
      break;
    }
    first = false;
    size_t len = span(s) - (s.fin ? 1 : 0);
    sendData(s.seq, uint8_t(kTcpAck | (s.fin ? kTcpFin : 0) | (len ? kTcpPsh : 0)), len);
    timing = false;
  }
}

void TcpEndpoint::armTlp(TimePoint now) {
  tlpAt.reset();
  if (!sackOk || inRecovery || tlp.outstanding || sent.empty()) return;
  std::chrono::nanoseconds pto =
      haveRtt ? std::chrono::nanoseconds(int64_t(2 * srtt)) : std::chrono::nanoseconds(1s);
  pto = std::max(pto, kMinProbeTimeout);
  if (flight() <= mss) pto += kMaxAckDelay;
  // Past the retransmission timer the probe would be no earlier than the timeout.
  if (rtxAt && now + pto >= *rtxAt) return;
  tlpAt = now + pto;
}

void TcpEndpoint::tlpTimeout(TimePoint now) {
  if (!sackOk || inRecovery || sent.empty() || sndWnd == 0) return;
  size_t off = sndNxt - sndUna;
  size_t avail = sndBuf.size() > off ? sndBuf.size() - off : 0;
  size_t room = sndWnd > flight() ? sndWnd - flight() : 0;
  size_t len = std::min({avail, mss, room});
  bool fresh = len > 0 && !(finSent && seqGt(sndNxt, finSeq)) && !core.outboundFull();
  if (fresh) {
    // New data probes as well as a copy and may carry the transfer on.
    sendData(sndNxt, uint8_t(kTcpAck | (len == avail ? kTcpPsh : 0)), len);
    sndNxt += uint32_t(len);
    if (seqGt(sndNxt, sndMax)) sndMax = sndNxt;
  } else {
    const auto& last = sent.back();
    size_t n = span(last) - (last.fin ? 1 : 0);
    sendData(last.seq, uint8_t(kTcpAck | (last.fin ? kTcpFin : 0) | (n ? kTcpPsh : 0)), n);
  }
  timing = false;
  tlp = {true, !fresh, sndNxt};
  armRtx();
  (void)now;
}

void TcpEndpoint::rackTimeout(TimePoint now) {
  if (!sackOk || sent.empty()) return;
  if (!detectLoss(now)) return;
  if (!inRecovery) {
    enterSackRecovery();
  } else {
    retransmitLost(false);
  }
  trySend();
}

}  // namespace netstack::detail
