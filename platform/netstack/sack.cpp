// SACK-based loss recovery (RFC 6675): the peer's SACK blocks mark what it
// holds; holes below the highest of them go out again before new data.
#include <algorithm>

#include "platform/netstack/core.h"

namespace netstack::detail {

void TcpEndpoint::updateScoreboard(const TcpHeader& h) {
  for (size_t i = 0; i < h.sackCount; ++i) {
    SackBlock b = h.sack[i];
    // Blocks outside what is in flight are stale or forged.
    if (!seqLt(b.left, b.right) || !seqGt(b.right, sndUna) || seqGt(b.right, sndMax)) continue;
    if (seqLt(b.left, sndUna)) b.left = sndUna;
    auto at = std::find_if(scoreboard.begin(), scoreboard.end(),
                           [&](const SackBlock& x) { return seqGe(x.right, b.left); });
    while (at != scoreboard.end() && seqLe(at->left, b.right)) {
      if (seqLt(at->left, b.left)) b.left = at->left;
      if (seqGt(at->right, b.right)) b.right = at->right;
      at = scoreboard.erase(at);
    }
    if (scoreboard.size() < kMaxScoreboard) scoreboard.insert(at, b);
  }
}

void TcpEndpoint::pruneScoreboard() {
  std::erase_if(scoreboard, [&](const SackBlock& b) { return seqLe(b.right, sndUna); });
  if (!scoreboard.empty() && seqLt(scoreboard.front().left, sndUna)) {
    scoreboard.front().left = sndUna;
  }
  if (seqLt(highRxt, sndUna)) highRxt = sndUna;
}

size_t TcpEndpoint::sackedFrom(uint32_t from) const {
  size_t n = 0;
  for (const auto& b : scoreboard) {
    if (seqLe(b.right, from)) continue;
    n += b.right - (seqGt(b.left, from) ? b.left : from);
  }
  return n;
}

size_t TcpEndpoint::pipe() const {
  size_t out = size_t(sndMax - sndUna) - sackedFrom(sndUna);
  if (scoreboard.empty()) return out;
  // Holes below the highest block not yet sent again count as lost, not in flight.
  uint32_t top = scoreboard.back().right;
  uint32_t from = seqGt(highRxt, sndUna) ? highRxt : sndUna;
  if (!seqLt(from, top)) return out;
  size_t lost = size_t(top - from) - sackedFrom(from);
  return out > lost ? out - lost : 0;
}

void TcpEndpoint::sackRetransmit(bool first) {
  if (scoreboard.empty()) return;
  uint32_t top = scoreboard.back().right;
  uint32_t at = seqGt(highRxt, sndUna) ? highRxt : sndUna;
  while (first || pipe() + mss <= cwnd) {
    first = false;
    for (const auto& b : scoreboard) {
      if (seqLe(b.left, at) && seqLt(at, b.right)) at = b.right;
    }
    if (!seqLt(at, top)) return;
    uint32_t end = top;
    for (const auto& b : scoreboard) {
      if (seqGt(b.left, at)) {
        end = b.left;
        break;
      }
    }
    size_t off = at - sndUna;
    if (off >= sndBuf.size()) return;
    size_t len = std::min({mss, size_t(end - at), sndBuf.size() - off});
    sendSegment(at, kTcpAck, off, len);
    timing = false;
    at += uint32_t(len);
    highRxt = at;
  }
}

}  // namespace netstack::detail
