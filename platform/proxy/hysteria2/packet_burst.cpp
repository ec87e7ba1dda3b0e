/*
 * Packs packets back to back and sends them as runs of one size. The buffer holds the unsent run
 * from begin_ and, behind it, at most one longer packet that ended the run; once the run is gone
 * that packet moves to the front and opens the next.
 */
#include "platform/proxy/hysteria2/packet_burst.h"

#include <cstring>

namespace tessaline::proxy::hysteria2 {

// One slot more than a run holds: the longer packet that ends it waits there.
packetBurst::packetBurst(size_t slotSize, size_t maxPackets)
    : slotSize_(slotSize),
      maxPackets_(maxPackets == 0 ? 1 : maxPackets),
      buf_(slotSize * (maxPackets_ + 1)) {}

bool packetBurst::add(size_t n) {
  if (count_ == 0) {
    segment_ = n;
    count_ = 1;
    end_ += n;
    return count_ == maxPackets_;
  }
  end_ += n;
  if (n > segment_) {
    carried_ = n;
    return true;
  }
  ++count_;
  closed_ = n < segment_;
  return closed_ || count_ == maxPackets_;
}

void packetBurst::startNextRun() {
  closed_ = false;
  begin_ = 0;
  if (carried_ == 0) {
    end_ = count_ = segment_ = 0;
    return;
  }
  std::memmove(buf_.data(), buf_.data() + end_ - carried_, carried_);
  end_ = segment_ = carried_;
  count_ = 1;
  carried_ = 0;
}

bool packetBurst::sendRun(const runSender& sender) {
  size_t runEnd = end_ - carried_;
  runSent r = sender({buf_.data() + begin_, runEnd - begin_}, segment_);
  if (!r.full || r.packets >= count_) {
    startNextRun();
    return true;
  }
  // The product is exact: only a run's last packet may be shorter, and had that gone too,
  // r.packets would equal count_.
  begin_ += r.packets * segment_;
  count_ -= r.packets;
  return false;
}

bool packetBurst::send(const runSender& sender, bool all) {
  if (count_ == 0) return true;
  if (!sendRun(sender)) return false;
  return !all || count_ == 0 || sendRun(sender);
}

}  // namespace tessaline::proxy::hysteria2
